"""Route 53, Route 53 Domains and ACM through the gateway."""

import unittest

from stacktest import CONTACT, StackTestCase, creds


class DnsCertTest(StackTestCase):
    """One stack for the three services; the tests are grouped by service below."""

    # --- Route 53
    def zone(self, r53, name):
        return r53.create_hosted_zone(Name=name, CallerReference=name)["HostedZone"]["Id"]

    def test_create_of_existing_record_is_refused_and_change_ids_are_unique(self):
        r53 = self.client("route53")
        zid = self.zone(r53, "example.com")

        def create(name, rtype, value):
            return r53.change_resource_record_sets(HostedZoneId=zid, ChangeBatch={
                "Comment": "published by wexil",
                "Changes": [{"Action": "CREATE", "ResourceRecordSet": {
                    "Name": name, "Type": rtype, "TTL": 300,
                    "ResourceRecords": [{"Value": value}]}}]})["ChangeInfo"]

        first = create("_abc.example.com.", "CNAME", "_x.acm-validations.aws.")
        second = create("www.example.com", "TXT", '"hello"')
        self.assertNotEqual(first["Id"], second["Id"])
        self.assertEqual(first["Status"], "PENDING")
        self.assertEqual(r53.get_change(Id=first["Id"])["ChangeInfo"]["Status"], "INSYNC")
        # (name as sent, type, value): each already exists, whatever the value
        for name, rtype, value in [("_abc.example.com.", "CNAME", "_x.acm-validations.aws."),
                                   ("_abc.example.com", "CNAME", "_other.acm-validations.aws."),
                                   ("www.example.com.", "TXT", '"bye"')]:
            with self.subTest(name=name):
                fq = name if name.endswith(".") else name + "."
                self.assertAwsError(
                    lambda: create(name, rtype, value), "InvalidChangeBatch", 400,
                    f"[Tried to create resource record set [name='{fq}', type='{rtype}'] "
                    "but it already exists]")
        # Another type under the same name is a new record set.
        create("www.example.com", "A", "192.0.2.1")
        # A batch that deletes a record set may create it again.
        r53.change_resource_record_sets(HostedZoneId=zid, ChangeBatch={"Changes": [
            {"Action": "DELETE", "ResourceRecordSet": {
                "Name": "www.example.com.", "Type": "A", "TTL": 300,
                "ResourceRecords": [{"Value": "192.0.2.1"}]}},
            {"Action": "CREATE", "ResourceRecordSet": {
                "Name": "www.example.com.", "Type": "A", "TTL": 300,
                "ResourceRecords": [{"Value": "192.0.2.2"}]}}]})
        # An alias record, as wexil creates it, and then once more.
        alias = {"Action": "CREATE", "ResourceRecordSet": {
            "Name": "example.com", "Type": "A", "AliasTarget": {
                "DNSName": "d111111abcdef8.cloudfront.net", "EvaluateTargetHealth": False,
                "HostedZoneId": "Z2FDTNDATAQYW2"}}}
        r53.change_resource_record_sets(HostedZoneId=zid, ChangeBatch={"Changes": [alias]})
        self.assertAwsError(lambda: r53.change_resource_record_sets(
            HostedZoneId=zid, ChangeBatch={"Changes": [alias]}), "InvalidChangeBatch", 400)
        names = [(r["Name"], r["Type"]) for r in
                 r53.list_resource_record_sets(HostedZoneId=zid)["ResourceRecordSets"]]
        self.assertIn(("example.com.", "A"), names)

    def test_form_labelled_bodies_are_read_as_documents(self):
        """libcurl labels POST data application/x-www-form-urlencoded unless told otherwise."""
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        zid = self.zone(self.client("route53"), "example.com").split("/")[-1]
        change = (b'<?xml version="1.0" encoding="UTF-8"?><ChangeResourceRecordSetsRequest '
                  b'xmlns="https://route53.amazonaws.com/doc/2013-04-01/"><ChangeBatch><Changes>'
                  b'<Change><Action>CREATE</Action><ResourceRecordSet><Name>a.example.com</Name>'
                  b'<Type>TXT</Type><TTL>300</TTL><ResourceRecords><ResourceRecord>'
                  b'<Value>"v=1&amp;x=2"</Value></ResourceRecord></ResourceRecords>'
                  b'</ResourceRecordSet></Change></Changes></ChangeBatch>'
                  b'</ChangeResourceRecordSetsRequest>')
        status, _, body = self.signed("POST", f"/2013-04-01/hostedzone/{zid}/rrset/",
                                      "route53", body=change, headers=form)
        self.assertEqual(status, 200, body)
        records = self.client("route53").list_resource_record_sets(HostedZoneId=zid)
        self.assertIn({"Name": "a.example.com.", "Type": "TXT", "TTL": 300,
                       "ResourceRecords": [{"Value": '"v=1&x=2"'}]},
                      records["ResourceRecordSets"])
        status, _, body = self.signed(
            "POST", "/", "acm", body=b'{"DomainName": "example.com", "ValidationMethod": "DNS"}',
            headers=dict(form, **{"X-Amz-Target": "CertificateManager.RequestCertificate"}))
        self.assertEqual(status, 200, body)
        self.assertEqual([c["DomainName"] for c in self.client("acm").list_certificates()[
            "CertificateSummaryList"]], ["example.com"])

    def test_zone_and_record_paging(self):
        r53 = self.client("route53")
        zones = [self.zone(r53, f"zone{i}.example") for i in range(5)]
        self.control.page_size("route53:ListHostedZones", 2)
        seen, kw = [], {}
        while True:
            page = r53.list_hosted_zones(**kw)
            seen += [z["Id"] for z in page["HostedZones"]]
            self.assertLessEqual(len(page["HostedZones"]), 2)
            if not page["IsTruncated"]:
                break
            kw = {"Marker": page["NextMarker"]}
            # Route 53's NextMarker names the first zone of the next page.
            self.assertNotIn(page["NextMarker"], [z.split("/")[-1] for z in seen])
        self.assertEqual(sorted(seen), sorted(zones))
        zid = zones[0]
        for i in range(4):
            r53.change_resource_record_sets(HostedZoneId=zid, ChangeBatch={"Changes": [{
                "Action": "CREATE", "ResourceRecordSet": {
                    "Name": f"r{i}.zone0.example", "Type": "TXT", "TTL": 300,
                    "ResourceRecords": [{"Value": f'"{i}"'}]}}]})
        all_records = r53.list_resource_record_sets(HostedZoneId=zid)["ResourceRecordSets"]
        self.assertEqual(len(all_records), 6)  # SOA, NS and four TXT
        self.control.page_size("route53:ListResourceRecordSets", 4)
        first = r53.list_resource_record_sets(HostedZoneId=zid)
        self.assertEqual((len(first["ResourceRecordSets"]), first["IsTruncated"]), (4, True))
        rest = r53.list_resource_record_sets(HostedZoneId=zid,
                                             StartRecordName=first["NextRecordName"],
                                             StartRecordType=first["NextRecordType"])
        self.assertFalse(rest["IsTruncated"])
        self.assertEqual(first["ResourceRecordSets"] + rest["ResourceRecordSets"], all_records)
        paginated = [r for p in r53.get_paginator("list_resource_record_sets").paginate(
            HostedZoneId=zid) for r in p["ResourceRecordSets"]]
        self.assertEqual(paginated, all_records)


    # --- Route 53 Domains

    def register(self, d, name):
        return d.register_domain(DomainName=name, DurationInYears=1, AutoRenew=False,
                                 AdminContact=CONTACT, RegistrantContact=CONTACT,
                                 TechContact=CONTACT)["OperationId"]

    def test_register_flow(self):
        d = self.client("route53domains")
        resp = self.assertAwsError(lambda: d.get_domain_detail(DomainName="example.com"),
                                   "InvalidInput", 400,
                                   f"Domain example.com not found in {creds.ACCOUNT_ID} account")
        self.assertEqual(resp["ResponseMetadata"]["HTTPStatusCode"], 400)
        self.assertEqual(d.check_domain_availability(DomainName="example.com")["Availability"],
                         "AVAILABLE")
        op = self.register(d, "example.com")
        detail = d.get_operation_detail(OperationId=op)
        self.assertEqual((detail["Status"], detail["DomainName"], detail["Type"]),
                         ("SUCCESSFUL", "example.com", "REGISTER_DOMAIN"))
        got = d.get_domain_detail(DomainName="example.com")
        self.assertEqual(got["DomainName"], "example.com")
        self.assertEqual(got["RegistrantContact"]["Email"], CONTACT["Email"])
        self.assertEqual(got["AdminContact"]["AddressLine2"], "")
        self.assertEqual(d.check_domain_availability(DomainName="example.com")["Availability"],
                         "UNAVAILABLE")
        # As in AWS, registering created a public hosted zone for the domain.
        zones = self.client("route53").list_hosted_zones()["HostedZones"]
        self.assertEqual([z["Name"] for z in zones], ["example.com."])
        # The CLI sees the same.
        out = self.cli("route53domains", "get-domain-detail", "--domain-name", "example.com",
                       "--region", "us-east-1", "--query", "DomainName", "--output", "text")
        self.assertEqual(out.stdout.strip(), "example.com")

    def test_invalid_requests(self):
        d = self.client("route53domains", parameter_validation=False)
        for years in (0, 11):
            with self.subTest(years=years):
                self.assertAwsError(lambda: d.register_domain(
                    DomainName="example.net", DurationInYears=years, AdminContact=CONTACT,
                    RegistrantContact=CONTACT, TechContact=CONTACT), "InvalidInput", 400)
        self.assertAwsError(lambda: d.get_operation_detail(OperationId="nope"),
                            "InvalidInput", 400)
        self.assertAwsError(lambda: d.check_domain_availability(DomainName="bad..name"),
                            "InvalidInput", 400)

    def test_seeded_domains_and_sequences(self):
        d = self.client("route53domains")
        self.control.seed_domain("held.com")
        self.control.seed_domain("taken.com", taken=True)
        self.assertEqual(d.get_domain_detail(DomainName="held.com")["DomainName"], "held.com")
        self.assertEqual([z["Name"] for z in self.client("route53").list_hosted_zones()[
            "HostedZones"]], ["held.com."])
        self.assertEqual(d.check_domain_availability(DomainName="taken.com")["Availability"],
                         "UNAVAILABLE")
        self.assertAwsError(lambda: d.get_domain_detail(DomainName="taken.com"), "InvalidInput")
        self.control.override("route53domains:CheckDomainAvailability", "Availability",
                              values=["PENDING", "PENDING", "AVAILABLE_PREORDER"])
        seen = [d.check_domain_availability(DomainName="new.com")["Availability"]
                for _ in range(4)]
        self.assertEqual(seen, ["PENDING", "PENDING", "AVAILABLE_PREORDER", "AVAILABLE"])
        op = self.register(d, "new.com")
        self.control.override("route53domains:GetOperationDetail", "Status",
                              values=["SUBMITTED", "IN_PROGRESS", "FAILED"])
        seen = [d.get_operation_detail(OperationId=op)["Status"] for _ in range(4)]
        self.assertEqual(seen, ["SUBMITTED", "IN_PROGRESS", "FAILED", "SUCCESSFUL"])
        self.control.reset()
        self.assertAwsError(lambda: d.get_domain_detail(DomainName="held.com"), "InvalidInput")
        self.assertEqual(self.control.domains(), {"domains": [], "taken": []})


    # --- ACM

    def request(self, acm, domain):
        return acm.request_certificate(DomainName=domain, ValidationMethod="DNS",
                                       SubjectAlternativeNames=["*." + domain])["CertificateArn"]

    def test_validation_follows_the_dns_record(self):
        acm = self.client("acm")
        r53 = self.client("route53")
        zid = r53.create_hosted_zone(Name="example.com", CallerReference="z")["HostedZone"]["Id"]
        arns = {d: self.request(acm, d) for d in ("www.example.com", "example.com",
                                                 "blog.example.com")}
        for domain, arn in arns.items():
            cert = acm.describe_certificate(CertificateArn=arn)["Certificate"]
            opts = cert["DomainValidationOptions"]
            self.assertEqual([o["DomainName"] for o in opts], [domain, "*." + domain])
            self.assertEqual(cert["Status"], "PENDING_VALIDATION")
            self.assertEqual([o["ValidationStatus"] for o in opts], ["PENDING_VALIDATION"] * 2)
            rr = opts[0]["ResourceRecord"]
            self.assertEqual(rr["Type"], "CNAME")
            self.assertTrue(rr["Name"].endswith(domain + "."), rr)
        # Publishing one certificate's record validates that one only.
        arn = arns["www.example.com"]
        rr = acm.describe_certificate(CertificateArn=arn)["Certificate"][
            "DomainValidationOptions"][0]["ResourceRecord"]
        r53.change_resource_record_sets(HostedZoneId=zid, ChangeBatch={"Changes": [{
            "Action": "CREATE", "ResourceRecordSet": {
                "Name": rr["Name"], "Type": rr["Type"], "TTL": 300,
                "ResourceRecords": [{"Value": rr["Value"]}]}}]})
        cert = acm.describe_certificate(CertificateArn=arn)["Certificate"]
        self.assertEqual(cert["Status"], "ISSUED")
        self.assertEqual([o["ValidationStatus"] for o in cert["DomainValidationOptions"]],
                         ["SUCCESS", "SUCCESS"])
        other = acm.describe_certificate(CertificateArn=arns["blog.example.com"])["Certificate"]
        self.assertEqual(other["Status"], "PENDING_VALIDATION")
        statuses = {s["DomainName"]: s["Status"] for s in
                    acm.list_certificates()["CertificateSummaryList"]}
        self.assertEqual(statuses, {"www.example.com": "ISSUED",
                                    "example.com": "PENDING_VALIDATION",
                                    "blog.example.com": "PENDING_VALIDATION"})

    def test_certificate_overrides(self):
        acm = self.client("acm")
        arn = self.request(acm, "example.com")
        keep = self.request(acm, "example.org")
        entry = "Certificate.DomainValidationOptions.0."
        cases = [  # (override path, value, member to look at, expected)
            (entry + "ValidationStatus", "FAILED", "ValidationStatus", "FAILED"),
            (entry + "ValidationStatus", None, "ValidationStatus", None),
            (entry + "ResourceRecord", None, "ResourceRecord", None),
        ]
        for path, value, member, expected in cases:
            with self.subTest(path=path, value=value):
                self.control.clear_overrides()
                self.control.override("acm:DescribeCertificate", path, value=value,
                                      match={"CertificateArn": arn})
                for _ in range(2):  # stays for good
                    first = acm.describe_certificate(CertificateArn=arn)["Certificate"][
                        "DomainValidationOptions"][0]
                    self.assertEqual(first.get(member), expected)
                untouched = acm.describe_certificate(CertificateArn=keep)["Certificate"][
                    "DomainValidationOptions"][0]
                self.assertEqual(untouched["ValidationStatus"], "PENDING_VALIDATION")
                self.assertIn("ResourceRecord", untouched)

    def test_certificate_list_paging(self):
        acm = self.client("acm")
        arns = [self.request(acm, f"site{i}.example.com") for i in range(5)]
        self.control.page_size("acm:ListCertificates", 2)
        seen, kw, pages = [], {}, 0
        while True:
            page = acm.list_certificates(**kw)
            pages += 1
            seen += [s["CertificateArn"] for s in page["CertificateSummaryList"]]
            if "NextToken" not in page:
                break
            kw = {"NextToken": page["NextToken"]}
        self.assertEqual((sorted(seen), pages), (sorted(arns), 3))
        self.assertAwsError(lambda: acm.list_certificates(NextToken="garbage"),
                            "InvalidNextTokenException", 400)


if __name__ == "__main__":
    unittest.main()
