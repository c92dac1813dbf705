"""S3 through the gateway: the bucket and upload operations wexil uses, and the corrections
(ACLs disabled and public access blocked on new buckets, wrong-region redirect)."""

import datetime
import hashlib
import io
import os
import tempfile
import unittest
import urllib.request

import boto3.s3.transfer

from stacktest import StackTestCase, creds

ALL_USERS_GRANT = "uri=http://acs.amazonaws.com/groups/global/AllUsers"
MiB = 1024 * 1024


class S3Test(StackTestCase):
    start_args = []  # with s3rver
    def test_bucket_and_website_lifecycle(self):
        for region in ("eu-west-1", "us-east-1"):
            with self.subTest(region=region):
                s3 = self.client("s3", region)
                bucket = f"site-{region}-bucket"
                self.assertAwsError(lambda: s3.head_bucket(Bucket=bucket), "404", 404)
                kw = {} if region == "us-east-1" else {
                    "CreateBucketConfiguration": {"LocationConstraint": region}}
                s3.create_bucket(Bucket=bucket, **kw)
                s3.head_bucket(Bucket=bucket)
                loc = s3.get_bucket_location(Bucket=bucket)["LocationConstraint"]
                self.assertEqual(loc or "us-east-1", region)
                self.assertAwsError(lambda: s3.get_bucket_website(Bucket=bucket),
                                    "NoSuchWebsiteConfiguration", 404)
                s3.put_bucket_website(Bucket=bucket, WebsiteConfiguration={
                    "IndexDocument": {"Suffix": "index.html"}})
                self.assertEqual(s3.get_bucket_website(Bucket=bucket)["IndexDocument"],
                                 {"Suffix": "index.html"})
        ops = [e["operation"] for e in self.control.log(service="s3")]
        self.assertEqual(ops[:6], ["HeadBucket", "CreateBucket", "HeadBucket",
                                   "GetBucketLocation", "GetBucketWebsite", "PutBucketWebsite"])

    def test_create_bucket_location_must_match_endpoint_region(self):
        s3 = self.client("s3", "us-east-1")
        self.assertAwsError(lambda: s3.create_bucket(
            Bucket="misplaced-bucket",
            CreateBucketConfiguration={"LocationConstraint": "eu-west-1"}),
            "IllegalLocationConstraintException", 400)

    def test_wrong_region_answers_permanent_redirect(self):
        self.client("s3", "eu-west-1").create_bucket(
            Bucket="euro-bucket", CreateBucketConfiguration={"LocationConstraint": "eu-west-1"})
        status, headers, body = self.signed("HEAD", "/euro-bucket", "s3", region="us-east-1")
        self.assertEqual((status, headers.get("x-amz-bucket-region"), body),
                         (301, "eu-west-1", b""))
        status, headers, body = self.signed("GET", "/euro-bucket?website", "s3",
                                            region="us-west-2")
        self.assertEqual(status, 301)
        self.assertIn(b"<Code>PermanentRedirect</Code>", body)
        self.assertIn(b"<Endpoint>euro-bucket.s3.eu-west-1.amazonaws.com</Endpoint>", body)
        # The right region is served.
        status, _, _ = self.signed("HEAD", "/euro-bucket", "s3", region="eu-west-1")
        self.assertEqual(status, 200)

    def test_object_acls_follow_ownership_and_public_access_block(self):
        s3 = self.client("s3")
        # (bucket setup, request, expected error code or None)
        s3.create_bucket(Bucket="enforced-bucket")  # AWS defaults: ACLs off, public blocked
        s3.create_bucket(Bucket="writer-bucket", ObjectOwnership="ObjectWriter")
        s3.create_bucket(Bucket="open-bucket", ObjectOwnership="ObjectWriter")
        s3.delete_public_access_block(Bucket="open-bucket")
        self.assertEqual(s3.get_bucket_ownership_controls(Bucket="enforced-bucket")[
            "OwnershipControls"]["Rules"][0]["ObjectOwnership"], "BucketOwnerEnforced")
        self.assertTrue(all(s3.get_public_access_block(Bucket="enforced-bucket")[
            "PublicAccessBlockConfiguration"].values()))
        owner = s3.list_buckets()["Owner"]["ID"]
        cases = [
            ("enforced-bucket", {"GrantRead": ALL_USERS_GRANT}, "AccessControlListNotSupported"),
            ("enforced-bucket", {"ACL": "public-read"}, "AccessControlListNotSupported"),
            ("enforced-bucket", {"ACL": "bucket-owner-full-control"}, None),
            ("enforced-bucket", {}, None),
            ("writer-bucket", {"GrantRead": ALL_USERS_GRANT}, "AccessDenied"),
            ("writer-bucket", {"ACL": "public-read"}, "AccessDenied"),
            ("writer-bucket", {"GrantRead": f"id={owner}"}, None),
            ("open-bucket", {"GrantRead": ALL_USERS_GRANT}, None),
        ]
        for bucket, extra, code in cases:
            with self.subTest(bucket=bucket, extra=extra):
                put = lambda: s3.put_object(Bucket=bucket, Key="k.txt", Body=b"x", **extra)  # noqa
                mpu = lambda: s3.create_multipart_upload(Bucket=bucket, Key="m", **extra)  # noqa
                if code is None:
                    put()
                    mpu()
                else:
                    status = 400 if code == "AccessControlListNotSupported" else 403
                    self.assertAwsError(put, code, status)
                    self.assertAwsError(mpu, code, status)
        # A test may ask for the defaults of older buckets; reset brings AWS's back.
        self.control.s3_defaults(object_ownership="ObjectWriter", block_public_access=False)
        s3.create_bucket(Bucket="old-style-bucket")
        s3.put_object(Bucket="old-style-bucket", Key="k", Body=b"x", GrantRead=ALL_USERS_GRANT)
        self.assertAwsError(lambda: s3.get_public_access_block(Bucket="old-style-bucket"),
                            "NoSuchPublicAccessBlockConfiguration", 404)
        grants = s3.get_object_acl(Bucket="open-bucket", Key="k.txt")["Grants"]
        self.assertIn({"Grantee": {"Type": "Group", "URI": ALL_USERS_GRANT[4:]},
                       "Permission": "READ"}, grants)
        self.assertAwsError(lambda: s3.put_object_acl(Bucket="writer-bucket", Key="k.txt",
                                                      ACL="public-read"), "AccessDenied", 403)
        self.control.reset()
        s3.create_bucket(Bucket="old-style-bucket")
        self.assertAwsError(lambda: s3.put_object(Bucket="old-style-bucket", Key="k", Body=b"x",
                                                  GrantRead=ALL_USERS_GRANT),
                            "AccessControlListNotSupported", 400)

    def test_anonymous_reads_need_a_public_grant(self):
        s3 = self.client("s3")
        s3.create_bucket(Bucket="anon-bucket", ObjectOwnership="ObjectWriter")
        s3.delete_public_access_block(Bucket="anon-bucket")
        s3.put_object(Bucket="anon-bucket", Key="public.txt", Body=b"hello",
                      GrantRead=ALL_USERS_GRANT)
        s3.put_object(Bucket="anon-bucket", Key="private.txt", Body=b"secret")
        with urllib.request.urlopen(self.endpoint + "/anon-bucket/public.txt") as r:
            self.assertEqual(r.read(), b"hello")
        for path in ("/anon-bucket/private.txt", "/anon-bucket?list-type=2"):
            with self.assertRaises(urllib.error.HTTPError) as cm:
                urllib.request.urlopen(self.endpoint + path)
            self.assertEqual(cm.exception.code, 403)
            self.assertIn(b"<Code>AccessDenied</Code>", cm.exception.read())

    def test_multipart_upload_of_12_mib_with_boto3(self):
        s3 = self.client("s3", "eu-west-1")
        s3.create_bucket(Bucket="big-bucket",
                         CreateBucketConfiguration={"LocationConstraint": "eu-west-1"},
                         ObjectOwnership="ObjectWriter")
        s3.delete_public_access_block(Bucket="big-bucket")
        data = os.urandom(12 * MiB)
        cfg = boto3.s3.transfer.TransferConfig(multipart_threshold=5 * MiB,
                                               multipart_chunksize=5 * MiB, max_concurrency=5)
        s3.upload_fileobj(io.BytesIO(data), "big-bucket", "media/big.bin", Config=cfg,
                          ExtraArgs={"ContentType": "application/octet-stream",
                                     "GrantRead": ALL_USERS_GRANT})
        got = s3.get_object(Bucket="big-bucket", Key="media/big.bin")
        self.assertEqual(hashlib.sha256(got["Body"].read()).hexdigest(),
                         hashlib.sha256(data).hexdigest())
        log = self.control.log(service="s3")
        ops = [e["operation"] for e in log]
        self.assertEqual(ops.count("CreateMultipartUpload"), 1)
        self.assertEqual(ops.count("CompleteMultipartUpload"), 1)
        parts = sorted((int(e["query"]["partNumber"]), e["body_length"], e["body_sha256"])
                       for e in log if e["operation"] == "UploadPart")
        expected = [(i + 1, len(data[i * 5 * MiB:(i + 1) * 5 * MiB]),
                     hashlib.sha256(data[i * 5 * MiB:(i + 1) * 5 * MiB]).hexdigest())
                    for i in range(3)]
        self.assertEqual(parts, expected)
        self.assertTrue(all("body" not in e for e in log if e["operation"] == "UploadPart"))
        grants = s3.get_object_acl(Bucket="big-bucket", Key="media/big.bin")["Grants"]
        self.assertTrue(any(g["Grantee"].get("URI", "").endswith("AllUsers") for g in grants))

    def test_multipart_list_and_abort(self):
        s3 = self.client("s3")
        s3.create_bucket(Bucket="mpu-bucket")
        up = s3.create_multipart_upload(Bucket="mpu-bucket", Key="a.bin")["UploadId"]
        s3.upload_part(Bucket="mpu-bucket", Key="a.bin", UploadId=up, PartNumber=1,
                       Body=b"x" * 1024)
        listed = s3.list_multipart_uploads(Bucket="mpu-bucket").get("Uploads", [])
        self.assertEqual([u["UploadId"] for u in listed], [up])
        # The time the upload was started, not moto's fixed 2010-11-10.
        age = datetime.datetime.now(datetime.timezone.utc) - listed[0]["Initiated"]
        self.assertLess(abs(age.total_seconds()), 60)
        s3.abort_multipart_upload(Bucket="mpu-bucket", Key="a.bin", UploadId=up)
        self.assertEqual(s3.list_multipart_uploads(Bucket="mpu-bucket").get("Uploads", []), [])
        ops = [e["operation"] for e in self.control.log(service="s3")]
        self.assertEqual(ops, ["CreateBucket", "CreateMultipartUpload", "UploadPart",
                               "ListMultipartUploads", "AbortMultipartUpload",
                               "ListMultipartUploads"])

    def test_aws_cli_copies_12_mib_file(self):
        self.client("s3").create_bucket(Bucket="cli-bucket")
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "big.bin")
            data = os.urandom(12 * MiB)
            with open(src, "wb") as f:
                f.write(data)
            self.cli("s3", "cp", src, "s3://cli-bucket/big.bin", "--content-type", "video/mp4")
        got = self.client("s3").get_object(Bucket="cli-bucket", Key="big.bin")
        self.assertEqual((got["ContentLength"], got["ContentType"]), (12 * MiB, "video/mp4"))
        self.assertEqual(got["Body"].read(), data)
        ops = [e["operation"] for e in self.control.log(service="s3")]
        self.assertIn("CompleteMultipartUpload", ops)

    def test_form_urlencoded_label_does_not_change_the_body(self):
        self.client("s3").create_bucket(Bucket="label-bucket")
        xml = (b'<WebsiteConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
               b'<IndexDocument><Suffix>index.html</Suffix></IndexDocument>'
               b'</WebsiteConfiguration>')
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        status, _, body = self.signed("PUT", "/label-bucket?website", "s3", body=xml,
                                      headers=form)
        self.assertEqual(status, 200, body)
        self.assertEqual(self.client("s3").get_bucket_website(Bucket="label-bucket")[
            "IndexDocument"]["Suffix"], "index.html")
        payload = b"a=1&b=2&c=%20"
        status, _, body = self.signed("PUT", "/label-bucket/form.txt", "s3", body=payload,
                                      headers=form)
        self.assertEqual(status, 200, body)
        got = self.client("s3").get_object(Bucket="label-bucket", Key="form.txt")
        self.assertEqual((got["Body"].read(), got["ContentType"]),
                         (payload, "application/x-www-form-urlencoded"))

    @unittest.skipUnless(os.path.isdir(os.path.join(os.path.dirname(__file__), "node_modules",
                                                    "s3rver")), "s3rver not installed (npm ci)")
    def test_s3rver_serves_the_test_keys_and_refuses_others(self):
        url = self.state["S3RVER_URL"]
        s3 = self.client("s3", endpoint=url)
        s3.create_bucket(Bucket="second-bucket")
        s3.put_object(Bucket="second-bucket", Key="dir/index.html", Body=b"<p>hi</p>",
                      ContentType="text/html")
        got = s3.get_object(Bucket="second-bucket", Key="dir/index.html")
        self.assertEqual((got["Body"].read(), got["ContentType"]), (b"<p>hi</p>", "text/html"))
        # s3rver 3.7.1 refuses unknown access keys; it does not recompute SigV4 signatures
        # (only V2 ones), so signature mistakes are the gateway's to catch.
        stranger = self.client("s3", endpoint=url, access_key="AKIAUNKNOWNKEY000000")
        self.assertAwsError(lambda: stranger.get_object(Bucket="second-bucket",
                                                        Key="dir/index.html"),
                            "InvalidAccessKeyId", 403)


if __name__ == "__main__":
    unittest.main()
