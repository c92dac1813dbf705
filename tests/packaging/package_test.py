"""The install rules and the Debian package: what cmake --install puts where, and the .deb that
cpack makes from the build tree (file list, control fields, lintian, the extracted binary)."""

import os
import re
import shutil
import tempfile
import time
import unittest

import common

A = common.args()

# What an installation holds, relative to its prefix.
INSTALLED = [
    "bin/wexil",
    "share/bash-completion/completions/wexil",
    "share/doc/wexil/README.md",
    "share/doc/wexil/wexil.yml",
    "share/fish/vendor_completions.d/wexil.fish",
    "share/man/man1/wexil.1",
    "share/wexil/wexil.schema.json",
    "share/zsh/site-functions/_wexil",
]


def tree(root):
    out = []
    for d, _, files in os.walk(root):
        out += [os.path.relpath(os.path.join(d, f), root) for f in files]
    return sorted(out)


def version_line():
    return common.run([A.binary, "version"]).stdout


class InstallTest(unittest.TestCase):
    def test_install_prefix_holds_every_file(self):
        with tempfile.TemporaryDirectory() as prefix:
            common.run(["cmake", "--install", A.build, "--prefix", prefix])
            self.assertEqual(tree(prefix), INSTALLED)
            self.assertTrue(os.access(os.path.join(prefix, "bin/wexil"), os.X_OK))
            r = common.run([os.path.join(prefix, "bin/wexil"), "version"])
            self.assertEqual(r.stdout, version_line())


class DebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wexil-deb-")
        start = time.monotonic()
        common.run(["cpack", "-G", "DEB", "--config", os.path.join(A.build, "CPackConfig.cmake"),
                    "-B", cls.dir], timeout=110)
        print("cpack took %.1f s" % (time.monotonic() - start))
        debs = [f for f in os.listdir(cls.dir) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.dir, debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def field(self, name):
        return common.run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_file_name_and_control_fields(self):
        version = version_line().split()[-1]
        arch = common.run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), "wexil_%s_%s.deb" % (version, arch))
        cases = [
            ("Package", lambda v: v == "wexil"),
            ("Version", lambda v: v == version),
            ("Architecture", lambda v: v == arch),
            ("Maintainer", lambda v: re.fullmatch(r"[^<>]+ <[^@<>\s]+@[^@<>\s]+>", v)),
            ("Section", lambda v: v == "web"),
            ("Priority", lambda v: v == "optional"),
            # dpkg-shlibdeps found the libraries that the binary links.
            ("Depends", lambda v: all(re.search(r"\b%s\b" % d, v) for d in
                                      ("libc6", "libcurl4", "libyaml-0-2", "libre2-9",
                                       "libstdc\\+\\+6", "libssl3"))),
            ("Description", lambda v: v.startswith("publish a directory") and "\n" in v),
        ]
        for name, ok in cases:
            with self.subTest(field=name):
                v = self.field(name)
                self.assertTrue(ok(v), "%s: %r" % (name, v))

    def test_file_list(self):
        listing = common.run(["dpkg-deb", "-c", self.deb]).stdout.splitlines()
        files = sorted(l.split()[-1].lstrip(".") for l in listing if not l.startswith("d"))
        want = sorted(["/usr/" + f for f in INSTALLED if not f.endswith("wexil.1")] +
                      ["/usr/share/man/man1/wexil.1.gz",
                       "/usr/share/doc/wexil/copyright",
                       "/usr/share/doc/wexil/changelog.gz"])
        self.assertEqual(files, want)
        for l in listing:
            with self.subTest(entry=l):
                self.assertIn(" root/root ", l)

    def test_lintian_finds_no_error(self):
        r = common.run(["lintian", "--tag-display-limit", "0", self.deb], check=False,
                       timeout=110)
        tags = r.stdout.splitlines()
        print("lintian:\n" + "\n".join(tags))
        errors = [t for t in tags if t.startswith("E:")]
        self.assertEqual(errors, [], r.stdout + r.stderr)

    def test_extracted_binary_runs(self):
        root = os.path.join(self.dir, "root")
        common.run(["dpkg-deb", "-x", self.deb, root])
        r = common.run([os.path.join(root, "usr/bin/wexil"), "version"])
        self.assertEqual(r.stdout, version_line())
        self.assertRegex(r.stdout, r"^Wexil \d+\.\d+\.\d+\n$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
