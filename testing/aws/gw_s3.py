"""S3 operations: region redirects, bucket defaults (object ownership, public access block),
ACL refusals, anonymous reads, form-labelled uploads and multipart upload times."""

import re
import urllib.parse
import xml.etree.ElementTree as ET
from datetime import datetime, timezone

from gw_core import ALL_USERS, AUTH_USERS, child_text, parse_xml, s3_error


class S3Operations:
    def bucket_region(self, bucket):
        with self.state.lock:
            r = self.state.bucket_regions.get(bucket)
        if r:
            return r
        try:
            loc = self.client("s3").get_bucket_location(Bucket=bucket).get("LocationConstraint")
        except Exception:  # noqa: BLE001 - no such bucket: moto answers the request itself
            return None
        r = loc or "us-east-1"
        if r == "EU":
            r = "eu-west-1"
        with self.state.lock:
            self.state.bucket_regions[bucket] = r
        return r

    def s3_generic(self, req):
        bucket, key = req.s3_bucket_key()
        op = req.operation
        if bucket and op not in ("CreateBucket", "ListBuckets"):
            region = self.bucket_region(bucket)
            if region and req.scope_region and region != req.scope_region:
                # AWS answers a request sent to the wrong region with 301 PermanentRedirect
                # and names the bucket's region in x-amz-bucket-region.
                a = s3_error(301, "PermanentRedirect",
                             "The bucket you are attempting to access must be addressed using "
                             "the specified endpoint. Please send all future requests to this "
                             "endpoint.",
                             {"Endpoint": f"{bucket}.s3.{region}.amazonaws.com",
                              "Bucket": bucket}, req.method)
                a.headers["x-amz-bucket-region"] = region
                return a
        if req.auth is None and op not in ("GetObject", "HeadObject"):
            return s3_error(403, "AccessDenied", "Access Denied", method=req.method)
        if req.auth is None and not self.object_public(bucket, key):
            return s3_error(403, "AccessDenied", "Access Denied", method=req.method)
        if op in ("PutObject", "CreateMultipartUpload", "CopyObject", "PutObjectAcl",
                  "PutBucketAcl"):
            refusal = self.check_acl(req, bucket, op)
            if refusal:
                return refusal
        if op == "CreateBucket":
            return self.s3_create_bucket(req, bucket)
        if op == "PutObject" and "x-www-form-urlencoded" in (req.header("Content-Type") or
                                                             "").lower():
            return self.s3_put_form_labelled(req, bucket, key)
        ans = self.forward(req)
        if op == "CreateMultipartUpload" and ans.status < 300:
            m = re.search(rb"<UploadId>([^<]*)</UploadId>", ans.body or b"")
            if m:
                with self.state.lock:
                    self.state.upload_times[m.group(1).decode()] = datetime.now(timezone.utc)
        if op == "ListMultipartUploads" and ans.status < 300:
            ans.body = self.s3_upload_initiated_times(ans.body)
        if op == "DeleteBucket" and ans.status < 300:
            with self.state.lock:
                self.state.bucket_regions.pop(bucket, None)
        return ans

    def s3_upload_initiated_times(self, body):
        """moto reports every multipart upload as initiated at 2010-11-10T20:48:33.000Z; S3
        reports the time the upload was created, which is what tells a client's own recent
        uploads from older ones. Uploads the gateway saw created get that time."""
        with self.state.lock:
            times = dict(self.state.upload_times)

        def fix(m):
            when = times.get(m.group(1).decode())
            if when is None:
                return m.group(0)
            stamp = when.strftime("%Y-%m-%dT%H:%M:%S.") + f"{when.microsecond // 1000:03d}Z"
            return m.group(0)[:m.start(2) - m.start(0)] + stamp.encode() + \
                m.group(0)[m.end(2) - m.start(0):]
        return re.sub(rb"<UploadId>([^<]*)</UploadId>.*?<Initiated>([^<]*)</Initiated>", fix,
                      body or b"", flags=re.S)

    def s3_create_bucket(self, req, bucket):
        location = None
        if req.body:
            try:
                root, _ = parse_xml(req.body)
                location = child_text(root, "LocationConstraint")
            except ET.ParseError:
                return s3_error(400, "MalformedXML", "The XML you provided was not well-formed "
                                "or did not validate against our published schema")
        target = location or "us-east-1"
        if req.scope_region and target != req.scope_region:
            # AWS refuses a location constraint other than the endpoint's own region.
            if location is None:
                return s3_error(400, "IllegalLocationConstraintException",
                                "The unspecified location constraint is incompatible for the "
                                "region specific endpoint this request was sent to.")
            return s3_error(400, "IllegalLocationConstraintException",
                            f"The {location} location constraint is incompatible for the region "
                            "specific endpoint this request was sent to.")
        ans = self.forward(req)
        if ans.status == 200:
            s3 = self.client("s3")
            with self.state.lock:
                default_ownership = self.state.new_bucket_ownership
                block = self.state.new_bucket_block_public
            ownership = req.header("x-amz-object-ownership") or default_ownership
            # Since April 2023 AWS creates every bucket with ACLs disabled (ownership
            # BucketOwnerEnforced unless the request names another) and with all four public
            # access blocks on. moto stores neither by itself.
            s3.put_bucket_ownership_controls(
                Bucket=bucket, OwnershipControls={"Rules": [{"ObjectOwnership": ownership}]})
            if block:
                s3.put_public_access_block(Bucket=bucket, PublicAccessBlockConfiguration={
                    "BlockPublicAcls": True, "IgnorePublicAcls": True,
                    "BlockPublicPolicy": True, "RestrictPublicBuckets": True})
            with self.state.lock:
                self.state.bucket_regions[bucket] = target
        return ans

    def s3_put_form_labelled(self, req, bucket, key):
        """PutObject whose content type is application/x-www-form-urlencoded. AWS stores the
        body and the type as sent; moto would parse the body as a form and store nothing. So
        the body goes to moto as octet-stream, and a copy onto itself then sets the type (and
        again the grants, which a copy does not keep)."""
        ctype = req.header("Content-Type")
        headers = [(k, v) for k, v in req.headers if k.lower() != "content-type"]
        headers.append(("Content-Type", "application/octet-stream"))
        ans = self.moto(req.method, req.raw_path, headers, req.body)
        if ans.status != 200:
            return ans
        copy_headers = [("Content-Type", ctype), ("x-amz-metadata-directive", "REPLACE"),
                        ("x-amz-copy-source", urllib.parse.quote(f"/{bucket}/{key}"))]
        for k, v in req.headers:
            lk = k.lower()
            if lk.startswith(("x-amz-meta-", "x-amz-grant-")) or lk in (
                    "x-amz-acl", "cache-control", "content-disposition", "content-encoding",
                    "content-language", "expires", "x-amz-storage-class", "x-amz-tagging"):
                copy_headers.append((k, v))
        copied = self.moto_as("s3", "PUT", req.path, b"", copy_headers)
        if copied.status != 200:
            return copied
        return ans

    def bucket_settings(self, bucket):
        s3 = self.client("s3")
        try:
            ownership = s3.get_bucket_ownership_controls(Bucket=bucket)[
                "OwnershipControls"]["Rules"][0]["ObjectOwnership"]
        except Exception:  # noqa: BLE001 - none stored: ACLs are enabled
            ownership = "ObjectWriter"
        try:
            pab = s3.get_public_access_block(Bucket=bucket)["PublicAccessBlockConfiguration"]
        except Exception:  # noqa: BLE001
            pab = {}
        return ownership, pab

    def check_acl(self, req, bucket, op):
        grants = []
        canned = req.header("x-amz-acl")
        for k, v in req.headers:
            if k.lower().startswith("x-amz-grant-"):
                grants.append(v)
        body_grants = b""
        if op in ("PutObjectAcl", "PutBucketAcl") and req.body:
            body_grants = req.body
        if not canned and not grants and not body_grants:
            return None
        ownership, pab = self.bucket_settings(bucket)
        if ownership == "BucketOwnerEnforced" and canned != "bucket-owner-full-control":
            # AWS: a bucket with ACLs disabled refuses every request that sets an ACL, other
            # than bucket-owner-full-control.
            return s3_error(400, "AccessControlListNotSupported", "The bucket does not allow ACLs",
                            method=req.method)
        public = (canned in ("public-read", "public-read-write", "authenticated-read") or
                  any(ALL_USERS in g or AUTH_USERS in g for g in grants) or
                  ALL_USERS.encode() in body_grants or AUTH_USERS.encode() in body_grants)
        if public and pab.get("BlockPublicAcls"):
            # AWS: with BlockPublicAcls on, a request that grants the public access is denied.
            return s3_error(403, "AccessDenied", "Access Denied", method=req.method)
        return None

    def object_public(self, bucket, key):
        """True when an anonymous reader may read the object, as AWS decides it from the
        object's grants and the bucket's IgnorePublicAcls block."""
        if not bucket or not key:
            return False
        ownership, pab = self.bucket_settings(bucket)
        if ownership == "BucketOwnerEnforced" or pab.get("IgnorePublicAcls"):
            return False
        try:
            acl = self.client("s3").get_object_acl(Bucket=bucket, Key=key)
        except Exception:  # noqa: BLE001
            return False
        for g in acl.get("Grants", []):
            if g.get("Grantee", {}).get("URI") == ALL_USERS and g.get("Permission") in (
                    "READ", "FULL_CONTROL"):
                return True
        return False
