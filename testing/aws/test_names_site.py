"""Route 53 names in lower case, and the visitor's view by AWS's rules: website endpoint hosts
that exist per region, the registrable domain's zone (Public Suffix List), the certificate."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from gw_site import PublicSuffixes, website_bucket_region  # noqa: E402
from stacktest import StackTestCase, distribution_config  # noqa: E402

ALL_USERS_GRANT = "uri=http://acs.amazonaws.com/groups/global/AllUsers"


class Rules(unittest.TestCase):
    def test_website_hosts(self):
        cases = [  # (host, (bucket, region) or None)
            ("b.s3-website-us-east-1.amazonaws.com", ("b", "us-east-1")),
            ("b.s3-website-sa-east-1.amazonaws.com", ("b", "sa-east-1")),
            ("b.s3-website-ap-northeast-1.amazonaws.com", ("b", "ap-northeast-1")),
            ("my.bucket.s3-website.eu-central-1.amazonaws.com", ("my.bucket", "eu-central-1")),
            ("b.s3-website.af-south-1.amazonaws.com", ("b", "af-south-1")),
            ("b.s3-website.ap-south-1.amazonaws.com", ("b", "ap-south-1")),
            ("b.s3-website-eu-central-1.amazonaws.com", None),  # the host of issue 13
            ("b.s3-website-ap-south-1.amazonaws.com", None),
            ("b.s3-website.us-east-1.amazonaws.com", None),
            ("b.s3-website.us-west-2.amazonaws.com", None),
            ("b.s3.eu-central-1.amazonaws.com", None),
            ("b.s3-website-us-east-1.example.com", None),
        ]
        for host, want in cases:
            with self.subTest(host=host):
                self.assertEqual(website_bucket_region(host), want)

    def test_registrable_domains(self):
        psl = PublicSuffixes()
        cases = [
            ("www.example.co.uk", "example.co.uk"), ("shop.example.com.au", "example.com.au"),
            ("WWW.Example.com", "example.com"), ("example.com", "example.com"),
            ("a.b.c.example.co.jp", "example.co.jp"), ("www.xn--bcher-kva.de", "xn--bcher-kva.de"),
            ("co.uk", None), ("com", None), ("com.au", None),
            ("a.b.kawasaki.jp", "a.b.kawasaki.jp"),  # *.kawasaki.jp is a suffix
            ("www.city.kawasaki.jp", "city.kawasaki.jp"),  # !city.kawasaki.jp is not
            ("blog.example.github.io", "github.io"),  # a private-section suffix: not counted
        ]
        for domain, want in cases:
            with self.subTest(domain=domain):
                self.assertEqual(psl.registrable(domain), want)


class RouteNamesLowerCase(StackTestCase):
    def test_zone_and_record_names_are_lower_case_and_matched_without_case(self):
        r53 = self.client("route53")
        zid = r53.create_hosted_zone(Name="Example.COM", CallerReference="r1")["HostedZone"][
            "Id"]
        self.assertEqual(r53.get_hosted_zone(Id=zid)["HostedZone"]["Name"], "example.com.")
        self.assertEqual([z["Name"] for z in r53.list_hosted_zones()["HostedZones"]],
                         ["example.com."])
        r53.change_resource_record_sets(HostedZoneId=zid, ChangeBatch={"Changes": [{
            "Action": "CREATE", "ResourceRecordSet": {
                "Name": "WWW.Example.com.", "Type": "TXT", "TTL": 60,
                "ResourceRecords": [{"Value": '"Mixed Case Value"'}]}}]})
        got = r53.list_resource_record_sets(HostedZoneId=zid, StartRecordName="www.EXAMPLE.com",
                                            StartRecordType="TXT", MaxItems="1")
        rec = got["ResourceRecordSets"][0]
        self.assertEqual((rec["Name"], rec["ResourceRecords"][0]["Value"]),
                         ("www.example.com.", '"Mixed Case Value"'))
        self.assertAwsError(lambda: r53.change_resource_record_sets(
            HostedZoneId=zid, ChangeBatch={"Changes": [{
                "Action": "CREATE", "ResourceRecordSet": {
                    "Name": "www.example.COM", "Type": "TXT", "TTL": 60,
                    "ResourceRecords": [{"Value": '"x"'}]}}]}), "InvalidChangeBatch", 400)
        # What the client sent stays in the log as sent.
        logged = self.control.log(operation="CreateHostedZone")[-1]
        self.assertIn("<Name>Example.COM</Name>", logged["body"])


class SiteByAwsRules(StackTestCase):
    def deploy(self, domain, zone, region, origin_host=None, cert_name=None, cert_zone=None):
        """What a deploy leaves behind, with boto3: bucket in region with a public home page,
        zone `zone`, a certificate for cert_name (default: domain) validated in cert_zone
        (default: zone), a distribution with origin_host, and the alias record."""
        r53 = self.client("route53")
        zid = r53.create_hosted_zone(Name=zone, CallerReference="z-" + zone)["HostedZone"]["Id"]
        czid = zid
        if cert_zone and cert_zone != zone:
            czid = r53.create_hosted_zone(Name=cert_zone, CallerReference="z-" + cert_zone)[
                "HostedZone"]["Id"]
        self.control.s3_defaults("ObjectWriter", block_public_access=False)
        s3 = self.client("s3", region)
        kw = {} if region == "us-east-1" else {
            "CreateBucketConfiguration": {"LocationConstraint": region}}
        s3.create_bucket(Bucket="site-bucket", **kw)
        s3.put_bucket_website(Bucket="site-bucket", WebsiteConfiguration={
            "IndexDocument": {"Suffix": "index.html"}})
        s3.put_object(Bucket="site-bucket", Key="index.html", Body=b"<h1>home</h1>",
                      ContentType="text/html", GrantRead=ALL_USERS_GRANT)
        arn = self.validated_certificate(cert_name or domain, czid)
        cf = self.client("cloudfront", api_version="2017-10-30")
        dist = cf.create_distribution(DistributionConfig=distribution_config(
            "site-bucket", region, domain, arn, origin_host=origin_host))["Distribution"]
        r53.change_resource_record_sets(HostedZoneId=zid, ChangeBatch={"Changes": [{
            "Action": "CREATE", "ResourceRecordSet": {
                "Name": domain, "Type": "A", "AliasTarget": {
                    "DNSName": dist["DomainName"], "EvaluateTargetHealth": False,
                    "HostedZoneId": "Z2FDTNDATAQYW2"}}}]})

    def test_site_answers_only_as_aws_would(self):
        dot = "site-bucket.s3-website.{}.amazonaws.com"
        dash = "site-bucket.s3-website-{}.amazonaws.com"
        cases = [  # (name, deploy arguments, visitor's domain, status, body text)
            ("us-west-2, dash host", dict(domain="www.example.com", zone="example.com",
                                          region="us-west-2", origin_host=dash.format(
                                              "us-west-2")), None, 200, "<h1>home"),
            ("eu-central-1, dot host", dict(domain="www.example.co.uk", zone="example.co.uk",
                                            region="eu-central-1",
                                            origin_host=dot.format("eu-central-1")),
             None, 200, "<h1>home"),
            ("upper-case visitor", dict(domain="shop.example.com.au", zone="example.com.au",
                                        region="ap-south-1",
                                        origin_host=dot.format("ap-south-1")),
             "SHOP.Example.com.au", 200, "<h1>home"),
            ("eu-central-1, dash host", dict(domain="www.example.co.uk", zone="example.co.uk",
                                             region="eu-central-1",
                                             origin_host=dash.format("eu-central-1")),
             None, 502, "no origin"),
            ("us-east-1, dot host", dict(domain="www.example.com", zone="example.com",
                                         region="us-east-1",
                                         origin_host=dot.format("us-east-1")),
             None, 502, "no origin"),
            ("host of another region", dict(domain="www.example.com", zone="example.com",
                                            region="af-south-1",
                                            origin_host=dot.format("eu-central-1")),
             None, 502, "is not in eu-central-1"),
            ("zone at a public suffix", dict(domain="www.example.co.uk", zone="co.uk",
                                             region="eu-central-1",
                                             origin_host=dot.format("eu-central-1")),
             None, 404, "no hosted zone for example.co.uk"),
            ("certificate for another name", dict(
                domain="www.example.com", zone="example.com", region="us-west-2",
                origin_host=dash.format("us-west-2"), cert_name="api.example.com"),
             None, 502, "does not name www.example.com"),
            ("certificate validated in another zone", dict(
                domain="www.example.com", zone="example.com", region="us-west-2",
                origin_host=dash.format("us-west-2"), cert_zone="www.example.com"),
             None, 502, "not in the zone of the registrable domain"),
        ]
        for name, deploy, visitor, status, text in cases:
            with self.subTest(case=name):
                self.control.reset()
                self.deploy(**deploy)
                got = self.control.site(visitor or deploy["domain"], "")
                self.assertEqual(got[0], status, f"case {name!r}: {got}")
                self.assertIn(text, got[2].decode(), f"case {name!r}: {got}")


if __name__ == "__main__":
    unittest.main()
