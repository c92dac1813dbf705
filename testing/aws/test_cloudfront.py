"""CloudFront through the gateway: both API versions, full list summaries, paging, and the
invalidation status words."""

import re
import unittest

from stacktest import StackTestCase, distribution_config

CERT = "arn:aws:acm:us-east-1:123456789012:certificate/00000000-0000-0000-0000-000000000001"


class CloudFrontTest(StackTestCase):
    def create(self, cf, n, domain="example.com"):
        cfg = distribution_config(f"bucket-{n}", "eu-west-1", domain, CERT, ref=f"ref-{n}")
        return cf.create_distribution(DistributionConfig=cfg)["Distribution"]

    def test_api_version_2017_10_30_is_served_at_its_own_prefix(self):
        cf = self.client("cloudfront", api_version="2017-10-30")
        dist = self.create(cf, 1)
        self.assertRegex(dist["DomainName"], r"^[a-z0-9]+\.cloudfront\.net$")
        got = cf.get_distribution(Id=dist["Id"])["Distribution"]
        origin = got["DistributionConfig"]["Origins"]["Items"][0]
        self.assertEqual(origin["DomainName"], "bucket-1.s3-website-eu-west-1.amazonaws.com")
        self.assertEqual(got["DistributionConfig"]["ViewerCertificate"]["ACMCertificateArn"],
                         CERT)
        paths = [e["path"] for e in self.control.log(service="cloudfront")]
        self.assertEqual(paths, ["/2017-10-30/distribution",
                                 f"/2017-10-30/distribution/{dist['Id']}"])
        # Raw answer: the 2017-10-30 namespace and Location come back at that version.
        status, headers, body = self.signed("GET", f"/2017-10-30/distribution/{dist['Id']}",
                                            "cloudfront")
        self.assertEqual(status, 200)
        self.assertIn(b'xmlns="http://cloudfront.amazonaws.com/doc/2017-10-30/"', body)
        self.assertNotIn(b"2020-05-31", body)
        # The current version keeps working beside it.
        new = self.client("cloudfront")
        self.assertEqual(new.get_distribution(Id=dist["Id"])["Distribution"]["Id"], dist["Id"])

    def test_list_summaries_carry_the_members_aws_returns(self):
        for version in ("2017-10-30", "2020-05-31"):
            with self.subTest(version=version):
                self.control.reset()
                cf = self.client("cloudfront", api_version=version)
                dist = self.create(cf, 7, domain="www.example.org")
                items = cf.list_distributions()["DistributionList"]["Items"]
                self.assertEqual(len(items), 1)
                s = items[0]
                self.assertEqual((s["Id"], s["DomainName"]), (dist["Id"], dist["DomainName"]))
                self.assertEqual(s["Aliases"]["Items"], ["www.example.org"])
                self.assertEqual([o["DomainName"] for o in s["Origins"]["Items"]],
                                 ["bucket-7.s3-website-eu-west-1.amazonaws.com"])
                self.assertEqual(s["DefaultCacheBehavior"]["TargetOriginId"], "S3-bucket-7")
                self.assertEqual(s["ViewerCertificate"]["ACMCertificateArn"], CERT)
                self.assertEqual((s["Comment"], s["PriceClass"], s["Enabled"]),
                                 ("published by wexil", "PriceClass_All", True))

    def test_list_paging_with_marker(self):
        cf = self.client("cloudfront", api_version="2017-10-30")
        ids = [self.create(cf, n)["Id"] for n in range(5)]
        self.control.page_size("cloudfront:ListDistributions", 2)
        seen, marker, pages = [], None, 0
        while True:
            kw = {"Marker": marker} if marker else {}
            page = cf.list_distributions(**kw)["DistributionList"]
            pages += 1
            seen += [d["Id"] for d in page.get("Items", [])]
            self.assertEqual(page["Quantity"], len(page.get("Items", [])))
            if not page["IsTruncated"]:
                self.assertNotIn("NextMarker", page)
                break
            self.assertEqual(page["NextMarker"], seen[-1])
            marker = page["NextMarker"]
        self.assertEqual((sorted(seen), pages), (sorted(ids), 3))
        # A client's own MaxItems pages too, without the control.
        self.control.page_size("cloudfront:ListDistributions", None)
        first = cf.list_distributions(MaxItems="4")["DistributionList"]
        self.assertEqual((first["Quantity"], first["IsTruncated"]), (4, True))
        self.assertFalse(cf.list_distributions()["DistributionList"]["IsTruncated"])

    def test_invalidation_status_words(self):
        for version in ("2017-10-30", "2020-05-31"):
            with self.subTest(version=version):
                cf = self.client("cloudfront", api_version=version)
                dist = self.create(cf, 3 if version[3] == "7" else 4)
                inv = cf.create_invalidation(DistributionId=dist["Id"], InvalidationBatch={
                    "CallerReference": "Thursday, 17-Dec-26 00:00:00 UTC",
                    "Paths": {"Quantity": 1, "Items": ["/*"]}})["Invalidation"]
                self.assertEqual(inv["Status"], "InProgress")
                self.assertEqual(inv["InvalidationBatch"]["Paths"]["Items"], ["/*"])
                got = cf.get_invalidation(DistributionId=dist["Id"], Id=inv["Id"])
                self.assertEqual(got["Invalidation"]["Status"], "Completed")
                listed = cf.list_invalidations(DistributionId=dist["Id"])
                self.assertEqual([i["Status"] for i in listed["InvalidationList"]["Items"]],
                                 ["Completed"])

    def test_distribution_status_sequence_override(self):
        cf = self.client("cloudfront", api_version="2017-10-30")
        dist = self.create(cf, 5)
        self.assertEqual(dist["Status"], "InProgress")
        self.control.override("cloudfront:GetDistribution", "Status",
                              values=["InProgress", "InProgress"])
        seen = [cf.get_distribution(Id=dist["Id"])["Distribution"]["Status"] for _ in range(3)]
        self.assertEqual(seen, ["InProgress", "InProgress", "Deployed"])

    def test_aws_cli_lists_distributions(self):
        self.create(self.client("cloudfront"), 6)
        out = self.cli("cloudfront", "list-distributions", "--query",
                       "DistributionList.Items[0].Origins.Items[0].DomainName", "--output",
                       "text")
        self.assertEqual(out.stdout.strip(), "bucket-6.s3-website-eu-west-1.amazonaws.com")
        self.assertTrue(re.search(r"/20\d\d-\d\d-\d\d/distribution",
                                  self.control.log(service="cloudfront")[-1]["path"]))


if __name__ == "__main__":
    unittest.main()
