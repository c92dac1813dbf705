"""The `stack` script: start detached, state file, stop by process id, --no-sigcheck."""

import os
import subprocess
import tempfile
import time
import unittest
import urllib.request

from stacktest import STACK, read_state


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class StackScriptTest(unittest.TestCase):
    def test_start_writes_state_answers_and_stop_ends_every_process(self):
        with tempfile.TemporaryDirectory() as tmp:
            state = os.path.join(tmp, "stack.env")
            t0 = time.monotonic()
            out = subprocess.run([STACK, "start", "--state", state], capture_output=True,
                                 text=True, timeout=60)
            elapsed = time.monotonic() - t0
            self.assertEqual(out.returncode, 0, out.stderr)
            values = read_state(state)
            self.assertEqual(out.stdout, f"AWS_ENDPOINT_URL={values['AWS_ENDPOINT_URL']}\n")
            self.assertLess(elapsed, 15, "starting the stack should take seconds")
            for key in ("AWS_ENDPOINT_URL", "MOTO_URL"):
                self.assertRegex(values[key], r"^http://127\.0\.0\.1:\d+$")
            self.assertNotEqual(values["AWS_ENDPOINT_URL"], values["MOTO_URL"])
            with urllib.request.urlopen(values["AWS_ENDPOINT_URL"] + "/_wexil/health") as r:
                self.assertIn(b'"sigcheck": true', r.read())
            with urllib.request.urlopen(values["MOTO_URL"] + "/moto-api/") as r:
                self.assertEqual(r.status, 200)
            pids = [values[k] for k in ("MOTO_PID", "GATEWAY_PID", "S3RVER_PID") if k in values]
            if os.path.isdir(os.path.join(os.path.dirname(STACK), "node_modules", "s3rver")):
                self.assertIn("S3RVER_URL", values)
                self.assertEqual(len(pids), 3)
                # s3rver answers an unsigned request with its own S3 error document.
                try:
                    urllib.request.urlopen(values["S3RVER_URL"] + "/")
                except urllib.error.HTTPError as e:
                    self.assertIn(b"<Error>", e.read())
            for pid in pids:
                self.assertTrue(alive(pid), pid)
            # The start command has exited; the stack lives on in its own session.
            stop = subprocess.run([STACK, "stop", "--state", state], capture_output=True,
                                  text=True, timeout=60)
            self.assertEqual(stop.returncode, 0, stop.stderr)
            deadline = time.monotonic() + 5
            while any(alive(p) for p in pids) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertFalse([p for p in pids if alive(p)])
            self.assertFalse(os.path.exists(state))

    def test_no_sigcheck_start(self):
        with tempfile.TemporaryDirectory() as tmp:
            state = os.path.join(tmp, "stack.env")
            out = subprocess.run([STACK, "start", "--state", state, "--no-sigcheck",
                                  "--no-s3rver"], capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            try:
                values = read_state(state)
                self.assertNotIn("S3RVER_URL", values)
                # An unsigned Route 53 call goes through when checking is off.
                with urllib.request.urlopen(values["AWS_ENDPOINT_URL"] +
                                            "/2013-04-01/hostedzone") as r:
                    self.assertIn(b"ListHostedZonesResponse", r.read())
            finally:
                subprocess.run([STACK, "stop", "--state", state], timeout=60)

    def test_stop_without_state_file_is_harmless(self):
        out = subprocess.run([STACK, "stop", "--state", "/nonexistent/stack.env"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0)


if __name__ == "__main__":
    unittest.main()
