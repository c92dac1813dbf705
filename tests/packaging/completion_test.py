"""The shell completions, loaded in bash, zsh and fish and asked what they offer: the command
words, each command's options (as `wexil CMD -h` lists them), and region names for
init -region. The completion scripts are the ones the build generated."""

import json
import os
import re
import shlex
import unittest

import common

A = common.args()
DIR = os.path.join(A.build, "completions")
HERE = os.path.dirname(os.path.abspath(__file__))


def options(command):
    r = common.run([A.binary, command, "-h"], check=False)
    return sorted(re.findall(r"^  (-[\w-]+)", r.stderr, re.M))


def command_words():
    help_text = common.run([A.binary, "-h"]).stdout
    return sorted(re.findall(r"^\t(\w+)\t\t# ", help_text, re.M))


def regions():
    with open(os.path.join(A.source, "completions", "regions.txt")) as f:
        return [l.strip() for l in f if l.strip()]


# (words typed before the cursor, what is offered): a list, or the name of one worked out
# from the binary's help ("words", "init", "deploy") or from the region list.
CASES = [
    ("wexil ", "words"),
    ("wexil de", ["deploy"]),
    ("wexil init -", "init"),
    ("wexil deploy -", "deploy"),
    ("wexil deploy -s", ["-silent", "-skip-setup"]),
    ("wexil init -region us-w", ["us-west-1", "us-west-2"]),
    ("wexil init -name x -region eu-c", ["eu-central-1", "eu-central-2"]),
    ("wexil init -region ", "regions"),
    ("wexil init -name ", []),
]


def expected(want):
    if want == "words":
        return command_words()
    if want == "regions":
        return sorted(regions())
    if want in ("init", "deploy"):
        return options(want)
    return sorted(want)


def bash(line):
    words = line.split(" ")
    script = ('source %s; COMP_WORDS=(%s); COMP_CWORD=%d; COMP_LINE=%s; COMP_POINT=${#COMP_LINE}; '
              '_wexil; printf "%%s\\n" "${COMPREPLY[@]}"' %
              (shlex.quote(os.path.join(DIR, "wexil.bash")), " ".join(map(shlex.quote, words)),
               len(words) - 1, shlex.quote(line)))
    out = common.run(["bash", "--norc", "--noprofile", "-c", script]).stdout
    return sorted(l for l in out.splitlines() if l)


ZSH_LINES = [line for line, _ in CASES] + ["wexil init -region=ap-southeast-1"]
_zsh = {}


def zsh(line):
    # One interactive zsh answers every line (its start is the slow part).
    if not _zsh:
        out = common.run([os.path.join(HERE, "zsh_complete.zsh"), DIR] + ZSH_LINES,
                         timeout=30).stdout
        for block in out.split("== ")[1:]:
            first, _, rest = block.partition("\n")
            _zsh[first] = sorted(l for l in rest.splitlines() if l)
    return _zsh[line]


def fish(line):
    script = "source %s; complete -C %s" % (shlex.quote(os.path.join(DIR, "wexil.fish")),
                                             shlex.quote(line))
    out = common.run(["fish", "--no-config", "-c", script]).stdout
    return sorted(l.split("\t")[0] for l in out.splitlines() if l)


class CompletionTest(unittest.TestCase):
    def test_shells_offer_words_options_and_regions(self):
        for shell in (bash, zsh, fish):
            for line, want in CASES:
                with self.subTest(shell=shell.__name__, line=line):
                    self.assertEqual(shell(line), expected(want))

    def test_bash_registers_the_function(self):
        r = common.run(["bash", "--norc", "--noprofile", "-c",
                        "source %s; complete -p wexil" % shlex.quote(os.path.join(DIR, "wexil.bash"))])
        self.assertEqual(r.stdout.strip(), "complete -F _wexil wexil")

    def test_bash_and_fish_complete_region_after_equals(self):
        self.assertEqual(bash("wexil init -region = ap-southeast-1"), ["ap-southeast-1"])
        self.assertEqual(fish("wexil init -region=ap-southeast-1"), ["-region=ap-southeast-1"])
        self.assertEqual(zsh("wexil init -region=ap-southeast-1"), ["ap-southeast-1"])

    def test_regions_are_aws_regions(self):
        # Every name offered is a region of the standard AWS partition as botocore knows it,
        # when botocore is at hand (the local stack's python3 has it).
        got = regions()
        self.assertIn("us-west-1", got)
        self.assertEqual(len(got), len(set(got)))
        r = common.run(["python3", "-c", "import botocore, os; print(os.path.dirname(botocore.__file__))"],
                       check=False)
        if r.returncode != 0:
            self.skipTest("botocore is not installed")
        with open(os.path.join(r.stdout.strip(), "data", "endpoints.json")) as f:
            partitions = json.load(f)["partitions"]
        aws = next(p for p in partitions if p["partition"] == "aws")
        self.assertEqual(sorted(set(got) - set(aws["regions"])), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
