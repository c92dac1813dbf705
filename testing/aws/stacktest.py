"""Shared fixture of the stack's own tests: each test class gets a private stack, started and
stopped through the `stack` script, and a reset before every test."""

import os
import subprocess
import sys
import tempfile
import unittest
import urllib.request

import boto3
import botocore.auth
import botocore.awsrequest
import botocore.config
import botocore.credentials

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import creds  # noqa: E402
from control import Control  # noqa: E402

STACK = os.path.join(HERE, "stack")


def read_state(path):
    values = {}
    with open(path) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            values[k] = v
    return values


class StackTestCase(unittest.TestCase):
    start_args = ["--no-s3rver"]

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="wexil-stack-test-")
        cls.state_file = os.path.join(cls._tmp.name, "stack.env")
        out = subprocess.run([STACK, "start", "--state", cls.state_file] + cls.start_args,
                             capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError(f"stack start failed: {out.stderr}")
        cls.state = read_state(cls.state_file)
        cls.endpoint = cls.state["AWS_ENDPOINT_URL"]
        cls.control = Control(cls.endpoint)

    @classmethod
    def tearDownClass(cls):
        subprocess.run([STACK, "stop", "--state", cls.state_file], timeout=60)
        cls._tmp.cleanup()

    def setUp(self):
        self.control.reset()

    _clients = {}

    def client(self, service, region=creds.REGION, secret=creds.SECRET_ACCESS_KEY,
               access_key=creds.ACCESS_KEY_ID, endpoint=None, api_version=None, **cfg):
        """A boto3 client for the stack (made once per class and set of arguments)."""
        endpoint = endpoint or self.endpoint
        key = (service, region, secret, access_key, endpoint, api_version,
               tuple(sorted(cfg.items())))
        c = self._clients.get(key)
        if c is None:
            c = boto3.client(
                service, endpoint_url=endpoint, region_name=region, api_version=api_version,
                aws_access_key_id=access_key, aws_secret_access_key=secret,
                config=botocore.config.Config(s3={"addressing_style": "path"},
                                              retries={"total_max_attempts": 1}, **cfg))
            self._clients[key] = c
        return c

    def cli(self, *args, check=True, env=None):
        """Runs the aws CLI against the stack with the test keys; returns CompletedProcess."""
        e = dict(os.environ)
        e.update(creds.environ())
        e.pop("AWS_PROFILE", None)
        e.update(env or {})
        out = subprocess.run(["aws", "--endpoint-url", self.endpoint] + list(args),
                             capture_output=True, text=True, env=e, timeout=120)
        if check and out.returncode != 0:
            self.fail(f"aws {' '.join(args)} failed: {out.stderr}")
        return out

    def signed(self, method, path, service, body=b"", headers=None, region=creds.REGION,
               secret=creds.SECRET_ACCESS_KEY, access_key=creds.ACCESS_KEY_ID, tamper=None):
        """Sends one request signed by botocore's signer; returns (status, headers, body).
        With `tamper`, that body is sent instead of the signed one."""
        url = self.endpoint + path
        req = botocore.awsrequest.AWSRequest(method=method, url=url, data=body,
                                             headers=dict(headers or {}))
        cred = botocore.credentials.Credentials(access_key, secret)
        signer = (botocore.auth.S3SigV4Auth if service == "s3" else botocore.auth.SigV4Auth)(
            cred, service, region)
        signer.add_auth(req)
        prepared = req.prepare()
        if tamper is not None:
            body = tamper
            prepared.headers["Content-Length"] = str(len(body))
        r = urllib.request.Request(prepared.url, data=body or None, method=method,
                                   headers=dict(prepared.headers))
        try:
            with urllib.request.urlopen(r, timeout=60) as resp:
                return resp.status, resp.headers, resp.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def validated_certificate(self, domain, zone_id):
        """An ACM certificate for domain whose DNS validation record is in zone_id."""
        acm = self.client("acm")
        arn = acm.request_certificate(DomainName=domain, ValidationMethod="DNS")[
            "CertificateArn"]
        for o in acm.describe_certificate(CertificateArn=arn)["Certificate"][
                "DomainValidationOptions"]:
            rr = o["ResourceRecord"]
            self.client("route53").change_resource_record_sets(
                HostedZoneId=zone_id, ChangeBatch={"Changes": [{
                    "Action": "UPSERT", "ResourceRecordSet": {
                        "Name": rr["Name"], "Type": rr["Type"], "TTL": 300,
                        "ResourceRecords": [{"Value": rr["Value"]}]}}]})
        return arn

    def assertAwsError(self, call, code, status=None, message=None):
        """Runs call (no arguments) and checks the botocore ClientError it raises."""
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            call()
        err = cm.exception.response["Error"]
        self.assertEqual(err.get("Code"), code, cm.exception.response)
        if status is not None:
            self.assertEqual(cm.exception.response["ResponseMetadata"]["HTTPStatusCode"], status)
        if message is not None:
            self.assertEqual(err.get("Message"), message)
        return cm.exception.response


CONTACT = {"FirstName": "Ada", "LastName": "Lovelace", "ContactType": "PERSON",
           "AddressLine1": "1 Main St", "AddressLine2": "", "City": "Springfield",
           "State": "IL", "CountryCode": "US", "ZipCode": "62701",
           "PhoneNumber": "+1.5555550100", "Email": "ada@example.com"}


def distribution_config(bucket, region, domain, cert_arn, ref="ref-1", origin_host=None):
    origin_id = "S3-" + bucket
    return {
        "CallerReference": ref, "Comment": "published by wexil", "Enabled": True,
        "PriceClass": "PriceClass_All",
        "Aliases": {"Quantity": 1, "Items": [domain]},
        "Origins": {"Quantity": 1, "Items": [{
            "Id": origin_id,
            "DomainName": origin_host or f"{bucket}.s3-website-{region}.amazonaws.com",
            "CustomOriginConfig": {"HTTPPort": 80, "HTTPSPort": 443,
                                   "OriginProtocolPolicy": "http-only"}}]},
        "DefaultCacheBehavior": {
            "TargetOriginId": origin_id, "ViewerProtocolPolicy": "redirect-to-https",
            "AllowedMethods": {"Quantity": 2, "Items": ["GET", "HEAD"],
                               "CachedMethods": {"Quantity": 2, "Items": ["GET", "HEAD"]}},
            "Compress": True,
            "ForwardedValues": {"QueryString": False, "Cookies": {"Forward": "none"}},
            "MinTTL": 0, "TrustedSigners": {"Enabled": False, "Quantity": 0}},
        "ViewerCertificate": {"ACMCertificateArn": cert_arn, "SSLSupportMethod": "sni-only",
                              "MinimumProtocolVersion": "TLSv1"},
    }
