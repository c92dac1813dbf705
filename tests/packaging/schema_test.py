"""The JSON Schema of wexil.yml (docs/wexil.schema.json) against the project files in the
repository, the file that `wexil init` writes, and a table of right and wrong files. Where the
built binary reads the keys of a case, its verdict (does `wexil deploy` say "Error parsing
wexil.yml"?) must agree with the schema's."""

import json
import os
import subprocess
import tempfile
import unittest

import jsonschema
import yaml

import common

A = common.args()
SCHEMA_PATH = os.path.join(A.source, "docs", "wexil.schema.json")


class Loader(yaml.SafeLoader):
    """YAML as wexil reads it for JSON Schema: dates stay texts (JSON has no date type)."""


Loader.yaml_implicit_resolvers = {
    k: [r for r in v if r[0] != "tag:yaml.org,2002:timestamp"]
    for k, v in yaml.SafeLoader.yaml_implicit_resolvers.items()}

# (name, file text, valid). The publish cases name settings that the reader may not know.
CASES = [
    ("empty file", "", True),
    ("comments only", "# nothing\n", True),
    ("domain only", "domain: www.example.com\n", True),
    ("unquoted number and yes as texts", "region: 2018\nname: yes\ndomain: 1.5\n", True),
    ("date as text", "name: 2024-01-02\n", True),
    ("null values", "domain:\nname: ~\nregion: null\ndomainContact:\nexclude:\n", True),
    ("unknown keys at both levels", "Domain: x\nextra: [1, 2]\ndomainContact: {fax: 1}\n", True),
    ("bare exclude item", "exclude:\n  - \"a\"\n  -\n", True),
    ("exclude scalar", "exclude: abc\n", False),
    ("exclude mapping", "exclude: {a: b}\n", False),
    ("exclude item a sequence", "exclude:\n  - [a, b]\n", False),
    ("exclude item a mapping", "exclude:\n  - {a: b}\n", False),
    ("domain a sequence", "domain: [a]\n", False),
    ("name a mapping", "name: {a: b}\n", False),
    ("domainContact a scalar", "domainContact: me\n", False),
    ("domainContact a sequence", "domainContact: [a]\n", False),
    ("contact field a sequence", "domainContact:\n  city: [a]\n", False),
    ("document a sequence", "- a\n- b\n", False),
    ("document a scalar", "just text\n", False),
    ("publish settings", "publish:\n  parallel: 16\n  skipUnchanged: true\n  deleteRemoved: false\n"
     "  maxDelete: 0\n  cacheControl:\n    - match: '\\.html$'\n      value: 'max-age=300'\n"
     "    - match: '^assets/'\n      value: 'public, max-age=31536000, immutable'\n", True),
    ("publish null", "publish:\n", True),
    ("publish bounds", "publish: {parallel: 1, maxDelete: 100000}\n", True),
    ("publish yes as boolean", "publish: {skipUnchanged: yes, deleteRemoved: off}\n", True),
    ("parallel 0", "publish: {parallel: 0}\n", False),
    ("parallel 65", "publish: {parallel: 65}\n", False),
    ("parallel a text", "publish: {parallel: \"16\"}\n", False),
    ("parallel a fraction", "publish: {parallel: 1.5}\n", False),
    ("maxDelete negative", "publish: {maxDelete: -1}\n", False),
    ("skipUnchanged a word", "publish: {skipUnchanged: maybe}\n", False),
    ("cacheControl a mapping", "publish: {cacheControl: {match: a, value: b}}\n", False),
    ("cacheControl rule a scalar", "publish: {cacheControl: [a]}\n", False),
    ("cacheControl value a sequence", "publish: {cacheControl: [{match: a, value: [b]}]}\n", False),
    ("publish a sequence", "publish: [parallel]\n", False),
]


def validator():
    with open(SCHEMA_PATH) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def reader_refuses(text):
    """Whether the built binary refuses `text` as its project file (before any request)."""
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "wexil.yml"), "w") as f:
            f.write(text)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": d,
               "AWS_ACCESS_KEY_ID": "AKIDEXAMPLE", "AWS_SECRET_ACCESS_KEY": "not-a-secret",
               "AWS_ENDPOINT_URL": "http://127.0.0.1:9", "AWS_MAX_ATTEMPTS": "1",
               "AWS_EC2_METADATA_DISABLED": "true", "WEXIL_SLEEP_SCALE": "0"}
        r = subprocess.run([A.binary, "deploy", "-skip-setup", "-silent"], cwd=d, env=env,
                           capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
        return "Error parsing wexil.yml" in r.stdout


class SchemaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.v = validator()
        # The reader knows the publish settings when it refuses a parallel of 0.
        cls.reader_knows_publish = reader_refuses("publish: {parallel: 0}\n")

    def errors(self, text):
        return [e.message for e in self.v.iter_errors(yaml.load(text, Loader=Loader))]

    def test_repository_project_files_validate(self):
        files = []
        for d, _, names in os.walk(os.path.join(A.source, "examples")):
            files += [os.path.join(d, n) for n in names if n == "wexil.yml"]
        self.assertTrue(files)
        for path in files:
            with self.subTest(file=path), open(path) as f:
                self.assertEqual(self.errors(f.read()), [])

    def test_file_that_init_writes_validates(self):
        with tempfile.TemporaryDirectory() as d:
            common.run([A.binary, "init", "-domain", "www.example.com", "-name", "site",
                        "-region", "eu-west-1"], cwd=d)
            with open(os.path.join(d, "site", "wexil.yml")) as f:
                self.assertEqual(self.errors(f.read()), [])

    def test_cases(self):
        for name, text, valid in CASES:
            with self.subTest(case=name, text=text):
                errors = self.errors(text)
                if valid:
                    self.assertEqual(errors, [])
                else:
                    self.assertNotEqual(errors, [], "the schema accepts it")

    def test_reader_agrees_with_the_schema(self):
        checked = 0
        for name, text, valid in CASES:
            if "publish" in text and not self.reader_knows_publish:
                continue
            checked += 1
            with self.subTest(case=name, text=text):
                self.assertEqual(reader_refuses(text), not valid)
        self.assertGreater(checked, 15)


if __name__ == "__main__":
    unittest.main(verbosity=2)
