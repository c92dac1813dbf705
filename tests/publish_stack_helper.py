"""boto3 side of the publishing stack tests: seeds buckets, distributions and alias records on
the local AWS stack, and reads back what arrived, as an independent client. Prints JSON.

Usage (AWS_ENDPOINT_URL and the test credentials in the environment):
  publish_stack_helper.py bucket NAME REGION [enforced]   # ObjectWriter + public ACLs allowed,
                                                           # or S3's defaults with "enforced"
  publish_stack_helper.py website NAME REGION
  publish_stack_helper.py distribution ORIGIN_HOST [ALIAS]
  publish_stack_helper.py distributions ORIGIN_HOST...    # one each, in this order
  publish_stack_helper.py alias DOMAIN DISTRIBUTION_DOMAIN
  publish_stack_helper.py site NAME REGION DOMAIN          # bucket + website + distribution
                                                           # + alias record
  publish_stack_helper.py objects NAME REGION
  publish_stack_helper.py bucketinfo NAME REGION
  publish_stack_helper.py distconfig ID
  publish_stack_helper.py staleupload NAME REGION KEY     # a multipart upload started long ago
"""
import datetime
import hashlib
import json
import os
import sys
import urllib.request

import boto3
from botocore.exceptions import ClientError

ALL_USERS = "http://acs.amazonaws.com/groups/global/AllUsers"


def s3(region):
    return boto3.client("s3", region_name=region)


def cmd_bucket(name, region, mode=""):
    args = {"Bucket": name}
    if region != "us-east-1":
        args["CreateBucketConfiguration"] = {"LocationConstraint": region}
    if mode != "enforced":
        args["ObjectOwnership"] = "ObjectWriter"
    c = s3(region)
    c.create_bucket(**args)
    if mode != "enforced":
        c.put_public_access_block(Bucket=name, PublicAccessBlockConfiguration={
            "BlockPublicAcls": False, "IgnorePublicAcls": False,
            "BlockPublicPolicy": True, "RestrictPublicBuckets": True})
    return {"bucket": name}


def cmd_staleupload(name, region, key):
    # Started at moto itself, past the gateway, the upload keeps moto's fixed initiation time
    # (2010-11-10): one that some other client began long before the run.
    with urllib.request.urlopen(os.environ["AWS_ENDPOINT_URL"] + "/_wexil/health") as r:
        moto_url = json.load(r)["moto_url"]
    c = boto3.client("s3", region_name=region, endpoint_url=moto_url)
    return {"upload_id": c.create_multipart_upload(Bucket=name, Key=key)["UploadId"]}


def cmd_website(name, region):
    s3(region).put_bucket_website(Bucket=name, WebsiteConfiguration={
        "IndexDocument": {"Suffix": "index.html"}, "ErrorDocument": {"Key": "error.html"}})
    return {"bucket": name}


def validated_certificate(domain):
    """An issued ACM certificate for domain: its DNS validation records are put into the hosted
    zone of the domain's last two labels (which must exist), where the stack looks for them."""
    acm = boto3.client("acm", region_name="us-east-1")
    arn = acm.request_certificate(DomainName=domain, ValidationMethod="DNS")["CertificateArn"]
    zone = root_zone(domain)
    r53 = boto3.client("route53", region_name="us-east-1")
    for o in acm.describe_certificate(CertificateArn=arn)["Certificate"][
            "DomainValidationOptions"]:
        rr = o["ResourceRecord"]
        r53.change_resource_record_sets(HostedZoneId=zone["Id"], ChangeBatch={"Changes": [{
            "Action": "UPSERT", "ResourceRecordSet": {
                "Name": rr["Name"], "Type": rr["Type"], "TTL": 300,
                "ResourceRecords": [{"Value": rr["Value"]}]}}]})
    return arn


def root_zone(domain):
    r53 = boto3.client("route53", region_name="us-east-1")
    root = ".".join(domain.split(".")[-2:]) + "."
    return next(z for z in r53.list_hosted_zones()["HostedZones"] if z["Name"] == root)


def cmd_distribution(origin, alias=""):
    """A distribution of origin; with an alias, also with a validated certificate for it, as a
    visitor's browser needs."""
    cf = boto3.client("cloudfront", region_name="us-east-1")
    ref = "seed-" + datetime.datetime.now().isoformat() + "-" + origin
    cfg = {
        "CallerReference": ref, "Comment": "seed", "Enabled": True,
        "Origins": {"Quantity": 1, "Items": [{
            "Id": "seed-origin", "DomainName": origin,
            "CustomOriginConfig": {"HTTPPort": 80, "HTTPSPort": 443,
                                   "OriginProtocolPolicy": "http-only"}}]},
        "DefaultCacheBehavior": {
            "TargetOriginId": "seed-origin", "ViewerProtocolPolicy": "allow-all",
            "ForwardedValues": {"QueryString": False, "Cookies": {"Forward": "none"}},
            "TrustedSigners": {"Enabled": False, "Quantity": 0}, "MinTTL": 0},
    }
    if alias:
        cfg["Aliases"] = {"Quantity": 1, "Items": [alias]}
        cfg["ViewerCertificate"] = {"ACMCertificateArn": validated_certificate(alias),
                                    "SSLSupportMethod": "sni-only",
                                    "MinimumProtocolVersion": "TLSv1.2_2021"}
    d = cf.create_distribution(DistributionConfig=cfg)["Distribution"]
    return {"Id": d["Id"], "DomainName": d["DomainName"]}


def cmd_distributions(*origins):
    return {"distributions": [cmd_distribution(o) for o in origins]}


def cmd_alias(domain, target):
    r53 = boto3.client("route53", region_name="us-east-1")
    zone = root_zone(domain)
    r53.change_resource_record_sets(HostedZoneId=zone["Id"], ChangeBatch={"Changes": [{
        "Action": "CREATE", "ResourceRecordSet": {
            "Name": domain, "Type": "A", "AliasTarget": {
                "HostedZoneId": "Z2FDTNDATAQYW2", "DNSName": target,
                "EvaluateTargetHealth": False}}}]})
    return {"zone": zone["Id"]}


def cmd_site(name, region, domain):
    """A published site's infrastructure: bucket (public object grants allowed) with an index
    document, a distribution for its website endpoint with `domain` as alias, and the alias
    record (the hosted zone must exist)."""
    cmd_bucket(name, region)
    s3(region).put_bucket_website(Bucket=name, WebsiteConfiguration={
        "IndexDocument": {"Suffix": "index.html"}})
    # AWS's website endpoint: the dash form in eight regions, the dot form in every other.
    dash = region in ("us-east-1", "us-west-1", "us-west-2", "eu-west-1", "ap-southeast-1",
                      "ap-southeast-2", "ap-northeast-1", "sa-east-1")
    d = cmd_distribution(name + (".s3-website-" if dash else ".s3-website.") + region +
                         ".amazonaws.com", domain)
    cmd_alias(domain, d["DomainName"])
    return d


def cmd_objects(name, region):
    c = s3(region)
    out = []
    kwargs = {"Bucket": name}
    while True:
        page = c.list_objects_v2(**kwargs)
        for o in page.get("Contents", []):
            key = o["Key"]
            obj = c.get_object(Bucket=name, Key=key)
            body = obj["Body"].read()
            grants = c.get_object_acl(Bucket=name, Key=key)["Grants"]
            public = any(g["Grantee"].get("URI") == ALL_USERS and g["Permission"] == "READ"
                         for g in grants)
            out.append({"key": key, "content_type": obj.get("ContentType", ""),
                        "size": len(body), "sha256": hashlib.sha256(body).hexdigest(),
                        "public_read": public})
        if not page.get("IsTruncated"):
            break
        kwargs["ContinuationToken"] = page["NextContinuationToken"]
    return {"objects": out}


def cmd_bucketinfo(name, region):
    c = s3(region)
    info = {"location": c.get_bucket_location(Bucket=name).get("LocationConstraint") or ""}
    try:
        rules = c.get_bucket_ownership_controls(Bucket=name)["OwnershipControls"]["Rules"]
        info["ownership"] = rules[0]["ObjectOwnership"]
    except ClientError as e:
        info["ownership"] = "error:" + e.response["Error"]["Code"]
    try:
        info["public_access_block"] = c.get_public_access_block(
            Bucket=name)["PublicAccessBlockConfiguration"]
    except ClientError as e:
        info["public_access_block"] = "error:" + e.response["Error"]["Code"]
    try:
        w = c.get_bucket_website(Bucket=name)
        w.pop("ResponseMetadata", None)
        info["website"] = w
    except ClientError as e:
        info["website"] = "error:" + e.response["Error"]["Code"]
    return info


def cmd_distconfig(dist_id):
    cf = boto3.client("cloudfront", region_name="us-east-1")
    cfg = cf.get_distribution_config(Id=dist_id)["DistributionConfig"]
    return json.loads(json.dumps(cfg, default=str))


def main(argv):
    result = globals()["cmd_" + argv[1]](*argv[2:])
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv)
