"""The gateway's test controls: scripted failures, delays and broken answers, the request
log, reset, and the visitor's view of a deployed site."""

import hashlib
import http.client
import json
import time
import unittest
import urllib.parse
import urllib.request

import botocore.exceptions
import botocore.parsers

from control import ControlError
from stacktest import CONTACT, StackTestCase, distribution_config

ALL_USERS_GRANT = "uri=http://acs.amazonaws.com/groups/global/AllUsers"


class ControlTest(StackTestCase):
    def test_scripted_errors_in_each_protocol(self):
        s3 = self.client("s3")
        s3.create_bucket(Bucket="script-bucket")
        # (operation, call, status, code, message)
        cases = [
            ("s3:PutObject", lambda: s3.put_object(Bucket="script-bucket", Key="k", Body=b"1"),
             503, "SlowDown", "Please reduce your request rate."),
            ("route53domains:GetDomainDetail",
             lambda: self.client("route53domains").get_domain_detail(DomainName="a.com"),
             400, "TLDRulesViolation", "no such thing"),
            ("cloudfront:CreateDistribution",
             lambda: self.client("cloudfront", api_version="2017-10-30").create_distribution(
                 DistributionConfig=distribution_config("b", "us-east-1", "a.com", "arn:x")),
             409, "CNAMEAlreadyExists", "One or more of the CNAMEs you provided are already "
             "associated with a different resource."),
            ("route53:ListHostedZones", lambda: self.client("route53").list_hosted_zones(),
             400, "Throttling", "Rate exceeded"),
            ("acm:ListCertificates", lambda: self.client("acm").list_certificates(),
             400, "ThrottlingException", "Rate exceeded"),
        ]
        for op, call, status, code, message in cases:
            with self.subTest(op=op):
                self.control.script(op, status=status, code=code, message=message, times=2)
                for _ in range(2):
                    self.assertAwsError(call, code, status, message)
                try:
                    call()  # the third request gets the real answer
                except botocore.exceptions.ClientError as e:
                    self.assertNotEqual(e.response["Error"]["Code"], code)
        self.assertEqual([s["times"] for s in self.control.scripts()], [0] * len(cases))

    def test_skip_and_match_pick_one_request(self):
        s3 = self.client("s3")
        s3.create_bucket(Bucket="parts-bucket")
        up = s3.create_multipart_upload(Bucket="parts-bucket", Key="big")["UploadId"]
        self.control.script("s3:UploadPart", status=500, code="InternalError",
                            message="part failed", match={"query": {"partNumber": "2"}})
        self.control.script("s3:PutObject", status=500, code="InternalError", message="x",
                            skip=1, match={"path_contains": "/two"})
        s3.upload_part(Bucket="parts-bucket", Key="big", UploadId=up, PartNumber=1, Body=b"a")
        self.assertAwsError(lambda: s3.upload_part(Bucket="parts-bucket", Key="big",
                                                   UploadId=up, PartNumber=2, Body=b"b"),
                            "InternalError", 500)
        s3.upload_part(Bucket="parts-bucket", Key="big", UploadId=up, PartNumber=2, Body=b"b")
        s3.put_object(Bucket="parts-bucket", Key="one", Body=b"1")
        s3.put_object(Bucket="parts-bucket", Key="two", Body=b"2")  # skipped
        self.assertAwsError(lambda: s3.put_object(Bucket="parts-bucket", Key="two", Body=b"2"),
                            "InternalError", 500)

    def test_delay_drop_truncate_malformed(self):
        r53 = self.client("route53")
        r53.create_hosted_zone(Name="example.com", CallerReference="z")
        self.control.script("route53:ListHostedZones", delay=0.4)
        t0 = time.monotonic()
        self.assertEqual(len(r53.list_hosted_zones()["HostedZones"]), 1)
        self.assertGreaterEqual(time.monotonic() - t0, 0.4)

        self.control.script("route53:ListHostedZones", action="drop")
        with self.assertRaises((botocore.exceptions.ConnectionClosedError,
                                botocore.exceptions.EndpointConnectionError)):
            r53.list_hosted_zones()

        host = urllib.parse.urlsplit(self.endpoint)
        self.control.sigcheck(False)
        self.control.script("route53:ListHostedZones", action="truncate")
        conn = http.client.HTTPConnection(host.hostname, host.port, timeout=10)
        conn.request("GET", "/2013-04-01/hostedzone")
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        with self.assertRaises(http.client.IncompleteRead) as cm:
            resp.read()
        self.assertGreater(len(cm.exception.partial), 0)
        conn.close()
        self.control.sigcheck(True)

        self.control.script("route53:ListHostedZones", action="malformed")
        with self.assertRaises(botocore.parsers.ResponseParserError):
            r53.list_hosted_zones()
        self.assertEqual(len(r53.list_hosted_zones()["HostedZones"]), 1)

    def test_request_log(self):
        self.client("route53domains").check_domain_availability(DomainName="example.com")
        s3 = self.client("s3", "eu-west-1")
        s3.create_bucket(Bucket="log-bucket",
                         CreateBucketConfiguration={"LocationConstraint": "eu-west-1"})
        self.assertAwsError(lambda: s3.put_object(  # refused: ACLs are off on new buckets
            Bucket="log-bucket", Key="a/b.html", Body=b"<p>x</p>", ContentType="text/html",
            GrantRead=ALL_USERS_GRANT), "AccessControlListNotSupported")
        entries = self.control.log()
        self.assertEqual([(e["service"], e["operation"], e["method"]) for e in entries], [
            ("route53domains", "CheckDomainAvailability", "POST"),
            ("s3", "CreateBucket", "PUT"), ("s3", "PutObject", "PUT")])
        first, create, put = entries
        self.assertEqual(json.loads(first["body"]), {"DomainName": "example.com"})
        headers = {k.lower(): v for k, v in first["headers"]}
        self.assertEqual(headers["x-amz-target"],
                         "Route53Domains_v20140515.CheckDomainAvailability")
        self.assertIn("<LocationConstraint>eu-west-1</LocationConstraint>", create["body"])
        self.assertEqual((put["path"], put["body_length"]), ("/log-bucket/a/b.html", 8))
        self.assertEqual(put["body_sha256"], hashlib.sha256(b"<p>x</p>").hexdigest())
        self.assertNotIn("body", put)
        put_headers = {k.lower(): v for k, v in put["headers"]}
        self.assertEqual(put_headers["x-amz-grant-read"], ALL_USERS_GRANT)
        self.assertEqual(put_headers["content-type"], "text/html")
        self.assertEqual([e["id"] for e in self.control.log(since=first["id"])],
                         [create["id"], put["id"]])
        self.assertEqual(len(self.control.log(operation="PutObject")), 1)
        self.control.clear_log()
        self.assertEqual(self.control.log(), [])

    def test_reset_clears_moto_and_gateway_state(self):
        self.client("s3").create_bucket(Bucket="gone-bucket")
        self.control.seed_domain("example.com")
        self.control.script("s3:ListBuckets", status=500, code="InternalError", times=None)
        self.control.override("route53domains:CheckDomainAvailability", "Availability",
                              value="PENDING")
        self.control.page_size("route53:ListHostedZones", 1)
        self.control.reset()
        self.assertEqual(self.client("s3").list_buckets()["Buckets"], [])
        self.assertEqual(self.client("route53").list_hosted_zones()["HostedZones"], [])
        self.assertEqual(self.client("route53domains").check_domain_availability(
            DomainName="example.com")["Availability"], "AVAILABLE")
        self.assertEqual((self.control.scripts(), self.control.log()[0]["id"]),
                         ([], 1))

    def test_bad_control_calls_are_refused(self):
        for call in (lambda: self.control.script("PutObject", status=500),
                     lambda: self.control.script("s3:PutObject"),
                     lambda: self.control.page_size("s3:ListBuckets", 2),
                     lambda: self.control._call("GET", "nothing-here")):
            with self.assertRaises(ControlError):
                call()

    def deploy_site(self, domain="www.example.com", public=True):
        """Sets up what a deploy leaves behind, with independent clients."""
        self.control.seed_domain("example.com")
        r53 = self.client("route53")
        zid = r53.list_hosted_zones()["HostedZones"][0]["Id"]
        s3 = self.client("s3", "eu-west-1")
        s3.create_bucket(Bucket="blog-bucket", ObjectOwnership="ObjectWriter",
                         CreateBucketConfiguration={"LocationConstraint": "eu-west-1"})
        s3.delete_public_access_block(Bucket="blog-bucket")
        s3.put_bucket_website(Bucket="blog-bucket", WebsiteConfiguration={
            "IndexDocument": {"Suffix": "index.html"}})
        grant = {"GrantRead": ALL_USERS_GRANT} if public else {}
        for key, body, ctype in [("index.html", b"<h1>home</h1>", "text/html"),
                                 ("css/site.css", b"body{}", "text/css"),
                                 ("docs/index.html", b"<h1>docs</h1>", "text/html"),
                                 ("a b.txt", b"spaced", "text/plain; charset=utf-8")]:
            s3.put_object(Bucket="blog-bucket", Key=key, Body=body, ContentType=ctype, **grant)
        cf = self.client("cloudfront", api_version="2017-10-30")
        dist = cf.create_distribution(DistributionConfig=distribution_config(
            "blog-bucket", "eu-west-1", domain,
            self.validated_certificate(domain, zid)))["Distribution"]
        r53.change_resource_record_sets(HostedZoneId=zid, ChangeBatch={"Changes": [{
            "Action": "CREATE", "ResourceRecordSet": {
                "Name": domain, "Type": "A", "AliasTarget": {
                    "DNSName": dist["DomainName"], "EvaluateTargetHealth": False,
                    "HostedZoneId": "Z2FDTNDATAQYW2"}}}]})
        return dist

    def test_site_view(self):
        self.deploy_site()
        cases = [  # (path, status, content type, body)
            ("", 200, "text/html", b"<h1>home</h1>"),
            ("index.html", 200, "text/html", b"<h1>home</h1>"),
            ("css/site.css", 200, "text/css", b"body{}"),
            ("docs/", 200, "text/html", b"<h1>docs</h1>"),
            ("a b.txt", 200, "text/plain; charset=utf-8", b"spaced"),
            ("missing.html", 404, None, None),
        ]
        for path, status, ctype, body in cases:
            with self.subTest(path=path):
                got = self.control.site("www.example.com", path)
                self.assertEqual(got[0], status, got)
                if ctype:
                    self.assertEqual(got[1:], (ctype, body))
        self.assertEqual(self.control.site("example.com", "")[0], 404)  # no alias record
        self.assertEqual(self.control.site("other.org", "")[0], 404)  # no zone

    def test_deploy_flow_end_to_end(self):
        """The calls of a first deploy, in order, then the site as a visitor sees it."""
        d = self.client("route53domains")
        self.assertAwsError(lambda: d.get_domain_detail(DomainName="example.com"),
                            "InvalidInput")
        self.assertEqual(d.check_domain_availability(DomainName="example.com")["Availability"],
                         "AVAILABLE")
        op = d.register_domain(DomainName="example.com", DurationInYears=1, AutoRenew=False,
                               AdminContact=CONTACT, RegistrantContact=CONTACT,
                               TechContact=CONTACT)["OperationId"]
        self.assertEqual(d.get_operation_detail(OperationId=op)["Status"], "SUCCESSFUL")
        acm = self.client("acm")
        self.assertEqual(acm.list_certificates()["CertificateSummaryList"], [])
        arn = acm.request_certificate(DomainName="www.example.com", ValidationMethod="DNS",
                                      SubjectAlternativeNames=["*.www.example.com"])[
            "CertificateArn"]
        entry = acm.describe_certificate(CertificateArn=arn)["Certificate"][
            "DomainValidationOptions"][0]
        self.assertEqual(entry["ValidationStatus"], "PENDING_VALIDATION")
        r53 = self.client("route53")
        zid = [z["Id"] for z in r53.list_hosted_zones()["HostedZones"]
               if z["Name"] == "example.com."][0]
        rr = entry["ResourceRecord"]
        r53.change_resource_record_sets(HostedZoneId=zid, ChangeBatch={"Changes": [{
            "Action": "CREATE", "ResourceRecordSet": {
                "Name": rr["Name"], "Type": rr["Type"], "TTL": 300,
                "ResourceRecords": [{"Value": rr["Value"]}]}}]})
        self.assertEqual(acm.describe_certificate(CertificateArn=arn)["Certificate"][
            "DomainValidationOptions"][0]["ValidationStatus"], "SUCCESS")
        self.control.s3_defaults("ObjectWriter", block_public_access=False)
        s3 = self.client("s3", "eu-west-1")
        self.assertAwsError(lambda: s3.head_bucket(Bucket="site-bucket"), "404", 404)
        s3.create_bucket(Bucket="site-bucket",
                         CreateBucketConfiguration={"LocationConstraint": "eu-west-1"})
        self.assertAwsError(lambda: s3.get_bucket_website(Bucket="site-bucket"),
                            "NoSuchWebsiteConfiguration")
        s3.put_bucket_website(Bucket="site-bucket", WebsiteConfiguration={
            "IndexDocument": {"Suffix": "index.html"}})
        cf = self.client("cloudfront", api_version="2017-10-30")
        self.assertEqual(cf.list_distributions()["DistributionList"]["Quantity"], 0)
        dist = cf.create_distribution(DistributionConfig=distribution_config(
            "site-bucket", "eu-west-1", "www.example.com", arn))["Distribution"]
        self.assertEqual(cf.get_distribution(Id=dist["Id"])["Distribution"]["Status"],
                         "Deployed")
        r53.change_resource_record_sets(HostedZoneId=zid, ChangeBatch={"Changes": [{
            "Action": "CREATE", "ResourceRecordSet": {
                "Name": "www.example.com", "Type": "A", "AliasTarget": {
                    "DNSName": dist["DomainName"], "EvaluateTargetHealth": False,
                    "HostedZoneId": "Z2FDTNDATAQYW2"}}}]})
        s3.put_object(Bucket="site-bucket", Key="index.html", Body=b"<h1>hello</h1>",
                      ContentType="text/html", GrantRead=ALL_USERS_GRANT)
        inv = cf.create_invalidation(DistributionId=dist["Id"], InvalidationBatch={
            "CallerReference": "now", "Paths": {"Quantity": 1, "Items": ["/*"]}})
        self.assertEqual(cf.get_invalidation(DistributionId=dist["Id"], Id=inv[
            "Invalidation"]["Id"])["Invalidation"]["Status"], "Completed")
        self.assertEqual(self.control.site("www.example.com", ""),
                         (200, "text/html", b"<h1>hello</h1>"))

    def test_site_view_needs_public_objects(self):
        self.deploy_site(public=False)
        status, _, body = self.control.site("www.example.com", "")
        self.assertEqual(status, 403, body)


if __name__ == "__main__":
    unittest.main()
