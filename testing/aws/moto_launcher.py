"""Runs moto's server with the optional `awscrt` module hidden.

Some images carry an old awscrt whose checksum code makes moto's CompleteMultipartUpload
fail; moto works without it, so the launcher makes the import fail on purpose.
Arguments are moto_server's own (-H HOST -p PORT).
"""
import sys

sys.modules["awscrt"] = None  # `import awscrt` now raises ImportError

from moto.server import main  # noqa: E402

if __name__ == "__main__":
    main(sys.argv[1:])
