"""Signature checking: botocore's signer is the reference; requests signed with a wrong
secret, an unknown key or a body changed after signing are refused in each protocol's form."""

import hashlib
import json
import os
import subprocess
import tempfile
import unittest

import botocore.exceptions

from stacktest import StackTestCase, creds

WRONG = "wexil+test/secret=KEY%0002"


class SignatureTest(StackTestCase):
    def test_wrong_secret_is_refused_in_each_protocol(self):
        # (service, call, expected code, HTTP status)
        cases = [
            ("s3", lambda c: c.list_buckets(), "SignatureDoesNotMatch", 403),
            ("s3", lambda c: c.put_object(Bucket="b-b-b", Key="k", Body=b"x"),
             "SignatureDoesNotMatch", 403),
            ("route53", lambda c: c.list_hosted_zones(), "SignatureDoesNotMatch", 403),
            ("cloudfront", lambda c: c.list_distributions(), "SignatureDoesNotMatch", 403),
            ("acm", lambda c: c.list_certificates(), "InvalidSignatureException", 400),
            ("route53domains", lambda c: c.get_domain_detail(DomainName="example.com"),
             "InvalidSignatureException", 400),
            ("sts", lambda c: c.assume_role(RoleArn="arn:aws:iam::123456789012:role/r",
                                            RoleSessionName="wexil"), "SignatureDoesNotMatch", 403),
        ]
        for service, call, code, status in cases:
            with self.subTest(service=service, code=code):
                bad = self.client(service, secret=WRONG)
                self.assertAwsError(lambda: call(bad), code, status)
                try:  # the right secret passes the same request (to the service's own answer)
                    call(self.client(service))
                except botocore.exceptions.ClientError as e:
                    self.assertIn(e.response["Error"]["Code"], ("NoSuchBucket", "InvalidInput"))
        self.assertEqual([e["operation"] for e in self.control.log(service="sts")],
                         ["AssumeRole", "AssumeRole"])

    def test_unknown_access_key_is_refused(self):
        key = "AKIAUNKNOWNKEY000000"
        for service, call, code, status in [
                ("s3", lambda c: c.list_buckets(), "InvalidAccessKeyId", 403),
                ("route53", lambda c: c.list_hosted_zones(), "InvalidClientTokenId", 403),
                ("acm", lambda c: c.list_certificates(), "UnrecognizedClientException", 400)]:
            with self.subTest(service=service):
                self.assertAwsError(lambda: call(self.client(service, access_key=key)),
                                    code, status)

    def test_raw_requests(self):
        # A body changed after signing.
        self.client("s3").create_bucket(Bucket="raw-bucket")
        status, _, body = self.signed("PUT", "/raw-bucket/k", "s3", body=b"signed body",
                                      tamper=b"other body")
        self.assertEqual(status, 400)
        self.assertIn(b"<Code>XAmzContentSHA256Mismatch</Code>", body)
        target = {"X-Amz-Target": "CertificateManager.ListCertificates",
                  "Content-Type": "application/x-amz-json-1.1"}
        status, _, body = self.signed("POST", "/", "acm", body=b"{}", headers=target,
                                      tamper=b'{"MaxItems": 1}')
        self.assertEqual((status, json.loads(body)["__type"]),
                         (400, "InvalidSignatureException"))
        status, _, body = self.signed("POST", "/", "acm", body=b"{}", headers=target)
        self.assertEqual((status, json.loads(body)), (200, {"CertificateSummaryList": []}))
        # A HEAD answer carries no body, as in AWS.
        status, _, body = self.signed("HEAD", "/raw-bucket", "s3", secret=WRONG)
        self.assertEqual((status, body), (403, b""))
        # No signature at all.
        import urllib.request
        for path, code in [("/2013-04-01/hostedzone", b"MissingAuthenticationToken")]:
            with self.assertRaises(urllib.error.HTTPError) as cm:
                urllib.request.urlopen(self.endpoint + path)
            self.assertEqual(cm.exception.code, 403)
            self.assertIn(code, cm.exception.read())

    def test_odd_characters_in_keys_and_queries(self):
        s3 = self.client("s3")
        s3.create_bucket(Bucket="odd-bucket")
        keys = ["a b.txt", "plus+sign=eq&amp.html", "ünïcödé/ß.css", "dir/(x)!*'~.js",
                "percent%20kept.txt"]
        for key in keys:
            with self.subTest(key=key):
                s3.put_object(Bucket="odd-bucket", Key=key, Body=key.encode())
                self.assertEqual(s3.get_object(Bucket="odd-bucket", Key=key)["Body"].read(),
                                 key.encode())
        listed = s3.list_objects_v2(Bucket="odd-bucket", Prefix="plus+sign=")["Contents"]
        self.assertEqual([o["Key"] for o in listed], ["plus+sign=eq&amp.html"])
        self.assertEqual(sorted(e["path"] for e in self.control.log(operation="PutObject")),
                         sorted("/odd-bucket/" + k for k in keys))

    def test_curl_signer_is_accepted(self):
        """curl's own SigV4 implementation, an independent signer."""
        self.client("s3").create_bucket(Bucket="curl-bucket")
        with tempfile.TemporaryDirectory() as tmp:
            conf = os.path.join(tmp, "curl.conf")
            with open(conf, "w") as f:  # keeps the key pair off the command line
                f.write(f'user = "{creds.ACCESS_KEY_ID}:{creds.SECRET_ACCESS_KEY}"\n')
            src = os.path.join(tmp, "page.html")
            with open(src, "wb") as f:
                f.write(b"<p>curl</p>")

            sha = hashlib.sha256(b"<p>curl</p>").hexdigest()

            def curl(*args):
                return subprocess.run(["curl", "-sS", "-K", conf, "-o", "/dev/null", "-w",
                                       "%{http_code}"] + list(args),
                                      capture_output=True, text=True, timeout=60).stdout
            self.assertEqual(curl("--aws-sigv4", "aws:amz:us-east-1:s3", "-X", "PUT",
                                  "--data-binary", "@" + src, "-H", "Content-Type: text/html",
                                  "-H", "x-amz-content-sha256: " + sha,
                                  self.endpoint + "/curl-bucket/a%20page.html"), "200")
            # S3 refuses a SigV4 request without the payload hash header (curl -T sends none).
            self.assertEqual(curl("--aws-sigv4", "aws:amz:us-east-1:s3", "-T", src,
                                  self.endpoint + "/curl-bucket/b.html"), "400")
            self.assertEqual(curl("--aws-sigv4", "aws:amz:us-east-1:route53",
                                  self.endpoint + "/2013-04-01/hostedzone"), "200")
            with open(conf, "w") as f:
                f.write(f'user = "{creds.ACCESS_KEY_ID}:{WRONG}"\n')
            self.assertEqual(curl("--aws-sigv4", "aws:amz:us-east-1:route53",
                                  self.endpoint + "/2013-04-01/hostedzone"), "403")
        got = self.client("s3").get_object(Bucket="curl-bucket", Key="a page.html")
        self.assertEqual((got["Body"].read(), got["ContentType"]), (b"<p>curl</p>", "text/html"))

    def test_checking_can_be_switched_off(self):
        bad = self.client("route53", secret=WRONG)
        self.control.sigcheck(False)
        bad.list_hosted_zones()
        self.control.sigcheck(True)
        self.assertAwsError(bad.list_hosted_zones, "SignatureDoesNotMatch", 403)
        self.control.sigcheck(False)
        self.control.reset()  # back to the start setting: on
        self.assertAwsError(bad.list_hosted_zones, "SignatureDoesNotMatch", 403)


if __name__ == "__main__":
    unittest.main()
