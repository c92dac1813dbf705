"""The API-model validator (api_model.py): requests built with botocore's own serializers, valid
and broken one rule at a time, checked without a stack; then the gateway's use of it (refusal
in the service's own error form, the reason in the log, the control that switches it off)."""

import copy
import gzip
import json
import os
import shutil
import sys
import tempfile
import unittest

import botocore.exceptions
import botocore.loaders
import botocore.serialize
import botocore.session

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from api_model import Models, Validator  # noqa: E402
from control import ControlError  # noqa: E402
from stacktest import StackTestCase  # noqa: E402

_session = botocore.session.get_session()


def build(service, op, params, version=None, edit=None):
    """The request botocore would send for params (unvalidated), as the validator's
    arguments; edit(body_text) -> body_text changes the serialized body."""
    model = _session.get_service_model(service, version)
    om = model.operation_model(op)
    ser = botocore.serialize.create_serializer(model.metadata["protocol"],
                                               include_validation=False)
    r = ser.serialize_to_request(params, om)
    qs = r["query_string"] if isinstance(r["query_string"], dict) else {}
    query = {k: [str(x) for x in v] if isinstance(v, list) else [str(v)] for k, v in qs.items()}
    body = r["body"]
    body = body if isinstance(body, bytes) else (body or "").encode()
    if edit:
        body = edit(body.decode()).encode()
    return dict(service=service, operation=op, method=r["method"], path=r["url_path"],
                query=query, headers=list(r["headers"].items()), body=body,
                target=r["headers"].get("X-Amz-Target"))


DIST = {"CallerReference": "ref-1", "Aliases": {"Quantity": 1, "Items": ["www.example.com"]},
        "DefaultRootObject": "index.html",
        "Origins": {"Quantity": 1, "Items": [{
            "Id": "origin", "DomainName": "b.s3-website-us-east-1.amazonaws.com",
            "CustomOriginConfig": {"HTTPPort": 80, "HTTPSPort": 443,
                                   "OriginProtocolPolicy": "http-only"}}]},
        "DefaultCacheBehavior": {
            "TargetOriginId": "origin", "ViewerProtocolPolicy": "redirect-to-https",
            "ForwardedValues": {"QueryString": False, "Cookies": {"Forward": "none"}},
            "TrustedSigners": {"Enabled": False, "Quantity": 0}, "MinTTL": 0},
        "Comment": "", "Enabled": True}


def dist(**changes):
    d = copy.deepcopy(DIST)
    d.update(changes)
    return {"DistributionConfig": d}


CHANGE = {"HostedZoneId": "Z123", "ChangeBatch": {"Changes": [{
    "Action": "UPSERT", "ResourceRecordSet": {
        "Name": "www.example.com.", "Type": "A", "AliasTarget": {
            "HostedZoneId": "Z2FDTNDATAQYW2", "DNSName": "d1.cloudfront.net.",
            "EvaluateTargetHealth": False}}}]}}


def change(**rrs):
    c = copy.deepcopy(CHANGE)
    target = c["ChangeBatch"]["Changes"][0]["ResourceRecordSet"]
    target.update(rrs)
    for k in [k for k, v in target.items() if v is None]:
        del target[k]  # botocore's XML serializer stops at the first None
    return c


CONTACT = {"FirstName": "A", "LastName": "B", "ContactType": "PERSON", "AddressLine1": "1 Road",
           "City": "Town", "CountryCode": "GB", "ZipCode": "AB1 2CD",
           "PhoneNumber": "+44.1234567890", "Email": "a@example.com"}


def register(**changes):
    b = {"DomainName": "example.co.uk", "DurationInYears": 1, "AdminContact": CONTACT,
         "RegistrantContact": CONTACT, "TechContact": CONTACT}
    b.update(changes)
    return b


# (name, request, expected error code or None, expected finding kind or None)
CASES = [
    # CloudFront, both API versions the tool may use.
    ("cf 2017 valid distribution", build("cloudfront", "CreateDistribution", dist(),
                                         "2017-10-30"), None, None),
    ("cf 2020 valid distribution", build("cloudfront", "CreateDistribution", dist(),
                                         "2020-05-31"), None, None),
    ("cf enum", build("cloudfront", "CreateDistribution", dist(PriceClass="PriceClass_7"),
                      "2017-10-30"), "InvalidArgument", "enum"),
    ("cf Quantity != Items", build("cloudfront", "CreateDistribution",
                                   dist(Aliases={"Quantity": 2, "Items": ["a.example.com"]}),
                                   "2017-10-30"), "InconsistentQuantities", "quantity"),
    ("cf Quantity without Items", build("cloudfront", "CreateDistribution",
                                        dist(Aliases={"Quantity": 1}), "2020-05-31"),
     "InconsistentQuantities", "quantity"),
    ("cf unknown element", build("cloudfront", "CreateDistribution", dist(), "2017-10-30",
                                 edit=lambda b: b.replace("<Enabled>", "<Colour>red</Colour>"
                                                          "<Enabled>")),
     "InvalidArgument", "unknown"),
    ("cf element of a later version", build(
        "cloudfront", "CreateDistribution", dist(), "2017-10-30",
        edit=lambda b: b.replace("<Enabled>", "<Staging>false</Staging><Enabled>")),
     "InvalidArgument", "unknown"),
    ("cf required missing", build("cloudfront", "CreateDistribution", dist(), "2017-10-30",
                                  edit=lambda b: b.replace("<Enabled>true</Enabled>", "")),
     "InvalidArgument", "required"),
    ("cf type (integer)", build("cloudfront", "CreateDistribution", dist(), "2020-05-31",
                                edit=lambda b: b.replace("<HTTPPort>80<", "<HTTPPort>eighty<")),
     "InvalidArgument", "type"),
    ("cf type (boolean)", build("cloudfront", "CreateDistribution", dist(), "2020-05-31",
                                edit=lambda b: b.replace("<Enabled>true<", "<Enabled>yes<")),
     "InvalidArgument", "type"),
    ("cf not well-formed", build("cloudfront", "CreateDistribution", dist(), "2020-05-31",
                                 edit=lambda b: b[:-20]), "InvalidArgument", "malformed"),
    ("cf empty body", build("cloudfront", "CreateDistribution", dist(), "2020-05-31",
                            edit=lambda b: ""), "MissingBody", "malformed"),
    ("cf wrong root", build("cloudfront", "CreateDistribution", dist(), "2020-05-31",
                            edit=lambda b: b.replace("DistributionConfig", "Distribution")),
     "InvalidArgument", "unknown"),
    ("cf list valid", build("cloudfront", "ListDistributions", {"MaxItems": "5"}, "2017-10-30"),
     None, None),
    ("cf invalidation valid", build("cloudfront", "CreateInvalidation", {
        "DistributionId": "E1", "InvalidationBatch": {
            "Paths": {"Quantity": 2, "Items": ["/a", "/b c"]}, "CallerReference": "r"}},
        "2017-10-30"), None, None),
    ("cf invalidation Quantity", build("cloudfront", "CreateInvalidation", {
        "DistributionId": "E1", "InvalidationBatch": {
            "Paths": {"Quantity": 3, "Items": ["/a"]}, "CallerReference": "r"}}, "2017-10-30"),
     "InconsistentQuantities", "quantity"),
    # Route 53.
    ("r53 valid alias", build("route53", "ChangeResourceRecordSets", CHANGE), None, None),
    ("r53 enum (type)", build("route53", "ChangeResourceRecordSets", change(Type="AA")),
     "InvalidInput", "enum"),
    ("r53 range (TTL)", build("route53", "ChangeResourceRecordSets", change(
        AliasTarget=None, TTL=-5, ResourceRecords=[{"Value": "1.2.3.4"}])),
     "InvalidInput", "range"),
    ("r53 length (name)", build("route53", "ChangeResourceRecordSets",
                                change(Name="a" * 1025)), "InvalidInput", "length"),
    ("r53 required (no changes)", build("route53", "ChangeResourceRecordSets", CHANGE,
                                        edit=lambda b: b.replace("<Action>UPSERT</Action>",
                                                                 "")), "InvalidInput",
     "required"),
    ("r53 list item of the wrong name", build(
        "route53", "ChangeResourceRecordSets", CHANGE,
        edit=lambda b: b.replace("<Change>", "<Chnage>").replace("</Change>", "</Chnage>")),
     "InvalidInput", "unknown"),
    ("r53 query enum", build("route53", "ListResourceRecordSets", {
        "HostedZoneId": "Z1", "StartRecordName": "a.", "StartRecordType": "BOGUS"}),
     "InvalidInput", "enum"),
    ("r53 query valid", build("route53", "ListResourceRecordSets", {
        "HostedZoneId": "Z1", "StartRecordName": "a.", "StartRecordType": "A", "MaxItems": "3"}),
     None, None),
    ("r53 uri length", build("route53", "GetHostedZone", {"Id": "Z" * 40}), "InvalidInput",
     "length"),
    # ACM (JSON).
    ("acm valid", build("acm", "RequestCertificate", {
        "DomainName": "www.example.com", "ValidationMethod": "DNS",
        "SubjectAlternativeNames": ["example.com"]}), None, None),
    ("acm enum", build("acm", "RequestCertificate", {"DomainName": "www.example.com",
                                                     "ValidationMethod": "PHONE"}),
     "ValidationException", "enum"),
    # The models' patterns are not anchored (a match anywhere in the value will do).
    ("acm pattern", build("acm", "RequestCertificate", {"DomainName": "localhost"}),
     "ValidationException", "pattern"),
    ("acm required", build("acm", "DescribeCertificate", {}), "ValidationException",
     "required"),
    ("acm type", build("acm", "ListCertificates", {"MaxItems": "ten"}),
     "ValidationException", "type"),
    ("acm range", build("acm", "ListCertificates", {"MaxItems": 0}), "ValidationException",
     "range"),
    ("acm list length", build("acm", "RequestCertificate", {
        "DomainName": "a.example.com",
        "SubjectAlternativeNames": [f"n{i}.example.com" for i in range(101)]}),
     "ValidationException", "length"),
    ("acm not JSON", build("acm", "ListCertificates", {}, edit=lambda b: "{"),
     "ValidationException", "malformed"),
    # Route 53 Domains (JSON).
    ("domains valid", build("route53domains", "RegisterDomain", register()), None, None),
    ("domains range", build("route53domains", "RegisterDomain", register(DurationInYears=11)),
     "InvalidInput", "range"),
    ("domains required", build("route53domains", "RegisterDomain",
                               {"DomainName": "example.com", "DurationInYears": 1}),
     "InvalidInput", "required"),
    ("domains nested enum", build("route53domains", "RegisterDomain", register(
        AdminContact=dict(CONTACT, CountryCode="UK"))), "InvalidInput", "enum"),
    ("domains nested type", build("route53domains", "RegisterDomain", register(
        AdminContact=dict(CONTACT, FirstName=7))), "InvalidInput", "type"),
    ("domains boolean type", build("route53domains", "RegisterDomain", register(
        AutoRenew="yes")), "InvalidInput", "type"),
    # S3 (REST-XML with headers, query and flattened lists).
    ("s3 put valid", build("s3", "PutObject", {"Bucket": "b", "Key": "a/b c.html",
                                               "Body": b"x", "ContentType": "text/html",
                                               "CacheControl": "max-age=60"}), None, None),
    ("s3 header enum", build("s3", "PutObject", {"Bucket": "b", "Key": "k", "Body": b"x",
                                                 "ACL": "public-reed"}),
     "InvalidArgument", "enum"),
    ("s3 query type", build("s3", "ListObjectsV2", {"Bucket": "b", "MaxKeys": 5},
                            ), None, None),
    ("s3 website valid", build("s3", "PutBucketWebsite", {
        "Bucket": "b", "WebsiteConfiguration": {"IndexDocument": {"Suffix": "index.html"},
                                                "ErrorDocument": {"Key": "404.html"}}}),
     None, None),
    ("s3 website unknown element", build("s3", "PutBucketWebsite", {
        "Bucket": "b", "WebsiteConfiguration": {"IndexDocument": {"Suffix": "index.html"}}},
        edit=lambda b: b.replace("<Suffix>", "<Sufix>x</Sufix><Suffix>")),
     "MalformedXML", "unknown"),
    ("s3 website required", build("s3", "PutBucketWebsite", {
        "Bucket": "b", "WebsiteConfiguration": {"IndexDocument": {"Suffix": "index.html"}}},
        edit=lambda b: b.replace("<Suffix>index.html</Suffix>", "")),
     "MalformedXML", "required"),
    ("s3 delete objects valid (flattened list)", build("s3", "DeleteObjects", {
        "Bucket": "b", "Delete": {"Objects": [{"Key": "a"}, {"Key": "b"}], "Quiet": True}}),
     None, None),
    ("s3 complete upload valid", build("s3", "CompleteMultipartUpload", {
        "Bucket": "b", "Key": "k", "UploadId": "u",
        "MultipartUpload": {"Parts": [{"ETag": "e1", "PartNumber": 1},
                                      {"ETag": "e2", "PartNumber": 2}]}}), None, None),
    ("s3 complete upload part type", build("s3", "CompleteMultipartUpload", {
        "Bucket": "b", "Key": "k", "UploadId": "u",
        "MultipartUpload": {"Parts": [{"ETag": "e1", "PartNumber": 1}]}},
        edit=lambda b: b.replace("<PartNumber>1<", "<PartNumber>one<")),
     "MalformedXML", "type"),
    ("s3 create bucket valid", build("s3", "CreateBucket", {
        "Bucket": "b", "CreateBucketConfiguration": {"LocationConstraint": "eu-central-1"}}),
     None, None),
    ("s3 create bucket enum", build("s3", "CreateBucket", {
        "Bucket": "b", "CreateBucketConfiguration": {"LocationConstraint": "mars-north-1"}}),
     "MalformedXML", "enum"),
]


class ValidatorTable(unittest.TestCase):
    validator = Validator()

    def test_cases(self):
        for name, req, code, kind in CASES:
            with self.subTest(case=name):
                p = self.validator.check(**req)
                if code is None:
                    self.assertIsNone(p, f"case {name!r}: refused: {p!r}")
                    continue
                self.assertIsNotNone(p, f"case {name!r}: passed, expected {code}")
                self.assertEqual((p.status, p.code), (400, code), f"case {name!r}: {p!r}")
                self.assertIn(kind, [k for k, _ in p.reasons], f"case {name!r}: {p!r}")

    def test_messages_name_the_member_and_constraint(self):
        p = self.validator.check(**build("route53", "ChangeResourceRecordSets",
                                         change(Type="AA")))
        self.assertEqual(p.message, "1 validation error detected: "
                         "body.changeBatch.changes.1.member.resourceRecordSet.type: Value 'AA' "
                         "failed to satisfy constraint: Member must satisfy enum value set: "
                         "[SOA, A, TXT, NS, CNAME, MX, NAPTR, PTR, SRV, SPF, AAAA, CAA, DS, "
                         "TLSA, SSHFP, SVCB, HTTPS]")

    def test_versions_by_path_and_target(self):
        v = self.validator
        self.assertEqual(v.version("cloudfront", "/2017-10-30/distribution", None), "2017-10-30")
        self.assertEqual(v.version("cloudfront", "/2020-05-31/distribution", None), "2020-05-31")
        self.assertIsNone(v.version("cloudfront", "/1999-01-01/distribution", None))
        self.assertEqual(v.version("route53domains", "/", "Route53Domains_v20140515.X"),
                         "2014-05-15")
        self.assertIsNone(v.version("route53domains", "/", "Route53Domains_v20990101.X"))
        self.assertEqual(v.version("route53", "/2013-04-01/hostedzone", None), "2013-04-01")

    def test_operation_unknown_to_the_model_is_left_to_the_service(self):
        req = build("route53", "GetChange", {"Id": "C1"})
        req["operation"] = "Unknown"
        self.assertIsNone(self.validator.check(**req))


class ModelFiles(unittest.TestCase):
    """Models come from botocore's data files, plain or gzipped, loaded once per version."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="wexil-models-")
        self.addCleanup(shutil.rmtree, self.tmp)
        real = botocore.loaders.Loader()
        data = real.load_service_model("cloudfront", "service-2", "2017-10-30")
        d = os.path.join(self.tmp, "cloudfront", "2017-10-30")
        os.makedirs(d)
        with open(os.path.join(d, "service-2.json"), "w") as f:
            json.dump(data, f)
        d = os.path.join(self.tmp, "cloudfront", "2020-05-31")
        os.makedirs(d)
        with gzip.open(os.path.join(d, "service-2.json.gz"), "wt") as f:
            json.dump(real.load_service_model("cloudfront", "service-2", "2020-05-31"), f)

    def loader(self):
        calls = []
        loader = botocore.loaders.Loader(extra_search_paths=[self.tmp],
                                         include_default_search_paths=False)
        orig = loader.load_service_model

        def counting(*a, **kw):
            calls.append(a)
            return orig(*a, **kw)
        loader.load_service_model = counting
        return loader, calls

    def test_plain_and_gzipped_files_both_load_once(self):
        loader, calls = self.loader()
        v = Validator(Models(loader))
        for version in ("2017-10-30", "2020-05-31"):
            good = build("cloudfront", "CreateDistribution", dist(), version)
            bad = build("cloudfront", "CreateDistribution", dist(PriceClass="Cheap"), version)
            for _ in range(3):
                self.assertIsNone(v.check(**good), version)
                self.assertEqual(v.check(**bad).code, "InvalidArgument", version)
        self.assertEqual(sorted(a[2] for a in calls), ["2017-10-30", "2020-05-31"])

    def test_missing_service_is_not_checked(self):
        loader, _ = self.loader()
        v = Validator(Models(loader))
        self.assertIsNone(v.check(**build("acm", "DescribeCertificate", {})))


class GatewayValidation(StackTestCase):
    """The gateway refuses what the model refuses, in the service's own error form, logs why,
    and lets a test switch the check off by operation or as a whole."""

    def test_refusal_log_and_switches(self):
        acm = self.client("acm", parameter_validation=False)
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            acm.request_certificate(DomainName="www.example.com", ValidationMethod="PHONE")
        err = cm.exception.response
        self.assertEqual((err["ResponseMetadata"]["HTTPStatusCode"], err["Error"]["Code"]),
                         (400, "ValidationException"), err)
        self.assertIn("validationMethod", err["Error"]["Message"])
        entry = self.control.log(operation="RequestCertificate")[-1]
        self.assertEqual(entry["refused"]["code"], "ValidationException")
        self.assertIn("PHONE", entry["refused"]["reasons"][0])
        # Off for this operation only: the request reaches moto (which takes it).
        self.control.validation(False, ["acm:RequestCertificate"])
        acm.request_certificate(DomainName="www.example.com", ValidationMethod="PHONE")
        with self.assertRaises(botocore.exceptions.ClientError):
            acm.list_certificates(MaxItems=0)  # still checked
        # Off as a whole, then reset turns it back on.
        self.control.validation(False)
        acm.list_certificates(MaxItems=1)
        self.control.reset()
        self.assertTrue(self.control.health()["validation"])
        with self.assertRaises(botocore.exceptions.ClientError):
            acm.request_certificate(DomainName="www.example.com", ValidationMethod="PHONE")

    def test_xml_refusals_in_the_services_error_forms(self):
        r53 = self.client("route53", parameter_validation=False)
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            r53.list_resource_record_sets(HostedZoneId="Z1", StartRecordName="a.",
                                          StartRecordType="BOGUS")
        self.assertEqual(cm.exception.response["Error"]["Code"], "InvalidInput")
        self.assertEqual(cm.exception.response["ResponseMetadata"]["HTTPStatusCode"], 400)
        s3 = self.client("s3", parameter_validation=False)
        s3.create_bucket(Bucket="wexil-model-test")
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            s3.put_object(Bucket="wexil-model-test", Key="k", Body=b"x", ACL="public-reed")
        self.assertEqual(cm.exception.response["Error"]["Code"], "InvalidArgument")

    def test_bad_control_body(self):
        for body in ({"enabled": "no"}, {"enabled": False, "operations": ["RequestCertificate"]},
                     {"enabled": False, "operations": "acm:RequestCertificate"}):
            with self.subTest(body=body):
                with self.assertRaisesRegex(ControlError, "400"):
                    self.control._call("POST", "validation", body)


if __name__ == "__main__":
    unittest.main()
