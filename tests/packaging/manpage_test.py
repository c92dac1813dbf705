"""The man page renders without warnings and names everything that the help texts print: the
command words and environment variables of `wexil -h`, every option of `wexil init -h` and
`wexil deploy -h` with its usage text, and the permissions in the order the help lists them."""

import os
import re
import unittest

import common

A = common.args()
PAGE = os.path.join(A.build, "wexil.1")


def squeeze(text):
    return " ".join(text.split())


def rendered():
    # A line length that no paragraph reaches, so that no word is hyphenated across lines.
    r = common.run(["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=4000n", PAGE])
    return r.stdout


def usage_entries(command):
    """(option, usage text) of each entry that `wexil COMMAND -h` lists."""
    r = common.run([A.binary, command, "-h"], check=False)
    assert r.returncode == 2, r
    entries = re.findall(r"^  (-[\w-]+)(?: \w+)?\n    \t(.*)$", r.stderr, re.M)
    assert entries, r.stderr
    return entries


class ManPageTest(unittest.TestCase):
    def test_renders_without_warnings(self):
        for cmd in (["groff", "-man", "-ww", "-z", PAGE],
                    ["man", "--warnings", "-l", PAGE]):
            with self.subTest(cmd=" ".join(cmd)):
                r = common.run(cmd, env=dict(os.environ, MANPAGER="cat", MANWIDTH="80"))
                self.assertEqual(r.stderr, "")

    def test_names_every_option_with_its_usage_text(self):
        page = squeeze(rendered())
        for command in ("init", "deploy"):
            for option, usage in usage_entries(command):
                with self.subTest(command=command, option=option):
                    self.assertIn(option, page)
                    self.assertIn(squeeze(usage.replace(' (default "us-west-1")', "")), page)

    def test_names_the_command_words_and_environment_of_the_help(self):
        help_text = common.run([A.binary, "-h"]).stdout
        page = rendered()
        words = re.findall(r"^\t(\w+)\t\t# ", help_text, re.M)
        env = set(re.findall(r"\b(AWS_[A-Z_]+)=", help_text))
        self.assertEqual(sorted(words), ["deploy", "init", "version"])
        self.assertEqual(sorted(env), ["AWS_ACCESS_KEY_ID", "AWS_PROFILE", "AWS_SECRET_ACCESS_KEY"])
        # The entries' tag lines (indented by 7 columns) name what the page describes.
        tags = set()
        for line in re.findall(r"(?m)^ {7}(\S.*)$", page):
            tags.update(re.split(r"[\s,|\[\]]+", line))
        for name in words + sorted(env) + ["WEXIL_READ_TIMEOUT", "-skip-setup", "-auto-register"]:
            with self.subTest(name=name):
                self.assertIn(name, tags)

    def test_lists_the_permissions_of_the_help_in_its_order(self):
        help_text = common.run([A.binary, "-h"]).stdout
        want = re.findall(r'^\t\t"([a-z0-9]+:\w+)",?$', help_text, re.M)
        self.assertGreater(len(want), 20)
        section = rendered().split("PERMISSIONS", 1)[1].split("EXAMPLES", 1)[0]
        got = re.findall(r"^\s+([a-z0-9]+:\w+)\s*$", section, re.M)
        self.assertEqual(got, want)

    def test_covers_the_sections_and_every_project_file_key(self):
        page = rendered()
        for section in ("SYNOPSIS", "COMMANDS", "OPTIONS", "PROJECT FILE", "ENVIRONMENT",
                        "EXIT STATUS", "FILES", "PERMISSIONS", "EXAMPLES"):
            with self.subTest(section=section):
                self.assertRegex(page, r"(?m)^%s$" % section)
        keys = ["domain", "name", "region", "domainContact", "exclude", "publish", "parallel",
                "skipUnchanged", "deleteRemoved", "maxDelete", "cacheControl", "match", "value",
                "address1", "address2", "city", "contactType", "countryCode", "email",
                "firstName", "lastName", "phoneNumber", "state", "zipCode"]
        files = page.split("PROJECT FILE", 1)[1].split("ENVIRONMENT", 1)[0]
        for key in keys:
            with self.subTest(key=key):
                self.assertRegex(files, r"\b%s\b" % key)
        for example in ("wexil deploy -auto-register", "wexil deploy -skip-setup"):
            with self.subTest(example=example):
                self.assertIn(example, page.split("EXAMPLES", 1)[1])

    def test_version_in_the_page_is_the_binary_s(self):
        version = common.run([A.binary, "version"]).stdout.split()[-1]
        self.assertRegex(rendered(), r"wexil %s" % re.escape(version))


if __name__ == "__main__":
    unittest.main(verbosity=2)
