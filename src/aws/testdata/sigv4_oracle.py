#!/usr/bin/env python3
"""Signs requests with botocore's SigV4 signers, as the reference for the C++ signer.

Reads a JSON list of requests on standard input; writes a JSON list of
{"authorization": ..., "content_sha256": ...} on standard output, one per request.
Each request: method, url (already percent-encoded), headers ([[name, value], ...], without
the headers that the signer adds), body_hex or body_file {path, offset, length}, service,
region, s3 (bool), time (seconds since the epoch), access_key, secret_key, token.
"""
import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def main():
    cases = json.load(sys.stdin)
    out = []
    for c in cases:
        when = datetime.datetime.fromtimestamp(c["time"], tz=datetime.timezone.utc).replace(tzinfo=None)
        botocore.auth.get_current_datetime = lambda when=when: when
        if "body_file" in c:
            f = c["body_file"]
            with open(f["path"], "rb") as fh:
                fh.seek(f["offset"])
                body = fh.read(f["length"])
        else:
            body = bytes.fromhex(c.get("body_hex", ""))
        req = AWSRequest(method=c["method"], url=c["url"], data=body)
        for k, v in c["headers"]:
            req.headers[k] = v
        creds = Credentials(c["access_key"], c["secret_key"], c.get("token") or None)
        cls = botocore.auth.S3SigV4Auth if c["s3"] else botocore.auth.SigV4Auth
        cls(creds, c["service"], c["region"]).add_auth(req)
        out.append({
            "authorization": req.headers["Authorization"],
            "content_sha256": req.headers.get("X-Amz-Content-SHA256", ""),
        })
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
