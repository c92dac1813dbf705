"""What the packaging tests share: their command line and running a program."""

import argparse
import os
import subprocess
import sys


def args():
    """--binary (the built wexil), --build (its build tree), --source (the source tree)."""
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--build", required=True)
    p.add_argument("--source", required=True)
    a, rest = p.parse_known_args()
    sys.argv[1:] = rest  # what remains is unittest's
    a.binary, a.build, a.source = map(os.path.abspath, (a.binary, a.build, a.source))
    return a


def run(cmd, check=True, timeout=60, **kw):
    """Runs `cmd`, returns the CompletedProcess (text); with check, a failure says what ran."""
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise AssertionError("%s exited %d\nstdout:\n%s\nstderr:\n%s"
                             % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r
