"""The site as a visitor sees it: DNS alias -> distribution (and its certificate) -> website
origin -> bucket -> object."""

import os
import re
import threading
import urllib.parse

from gw_core import Answer

PUBLIC_SUFFIX_LIST = "/usr/share/publicsuffix/public_suffix_list.dat"  # Debian's publicsuffix

# Regions whose S3 website endpoint is BUCKET.s3-website-REGION.amazonaws.com (S3 User Guide,
# "Website endpoints"; General Reference, S3 website endpoints). Every other region serves
# BUCKET.s3-website.REGION.amazonaws.com; no other host exists.
DASH_WEBSITE_REGIONS = frozenset((
    "us-east-1", "us-west-1", "us-west-2", "eu-west-1", "ap-southeast-1", "ap-southeast-2",
    "ap-northeast-1", "sa-east-1"))


def website_bucket_region(host):
    """(bucket, region) of an S3 website endpoint host that exists, else None."""
    m = re.fullmatch(r"(.+)\.s3-website([.-])([a-z0-9-]+)\.amazonaws\.com", host.lower())
    if not m:
        return None
    bucket, sep, region = m.groups()
    if (sep == "-") != (region in DASH_WEBSITE_REGIONS):
        return None
    return bucket, region


class PublicSuffixes:
    """The ICANN section of the Public Suffix List (wildcard and exception rules included), read
    once from the system's copy on first use."""

    def __init__(self, path=PUBLIC_SUFFIX_LIST):
        self.path = path
        self._rules = None
        self._lock = threading.Lock()

    def rules(self):
        with self._lock:
            if self._rules is None:
                self._rules = self._read()
            return self._rules

    def _read(self):
        rules = set()
        icann = False
        with open(self.path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line.startswith("// ===BEGIN ICANN DOMAINS==="):
                    icann = True
                elif line.startswith("// ===END ICANN DOMAINS==="):
                    break
                elif icann and line and not line.startswith("//"):
                    rule = line.split()[0].lower()
                    try:
                        rule = ".".join(label if label in ("*", "!") or label.isascii() else
                                        label.encode("idna").decode("ascii")
                                        for label in rule.split("."))
                    except UnicodeError:
                        continue
                    rules.add(rule)
        return rules

    def registrable(self, domain):
        """The registrable domain (public suffix plus one label) of an ASCII (A-label) name,
        or None when the name is itself a public suffix. An unlisted top-level label counts as
        a suffix of one label, as the list's own algorithm has it."""
        labels = domain.rstrip(".").lower().split(".")
        rules = self.rules()
        suffix_len = 1
        for i in range(len(labels)):
            cand = ".".join(labels[i:])
            if "!" + cand in rules:
                suffix_len = len(labels) - i - 1
                break
            wild = "*." + ".".join(labels[i + 1:]) if i + 1 < len(labels) else None
            if cand in rules or (wild and wild in rules):
                suffix_len = len(labels) - i
                break
        if len(labels) <= suffix_len:
            return None
        return ".".join(labels[-suffix_len - 1:])


PUBLIC_SUFFIXES = PublicSuffixes()


class SiteView:
    def site(self, domain, path):
        """Serves DOMAIN/PATH as a browser would see it: the registrable domain's hosted zone
        (the only one its registrar delegates to) -> the A alias record -> the distribution,
        whose certificate must cover DOMAIN and be validated in that zone -> its S3 website
        origin, which must be a host that exists for the bucket's region -> the object.
        404 when a link is missing; 502 when the site does not answer (no such origin host,
        no valid certificate)."""
        domain = domain.rstrip(".").lower()
        r53 = self.client("route53")
        if not os.path.exists(PUBLIC_SUFFIXES.path):
            return site_error(500, f"no Public Suffix List at {PUBLIC_SUFFIXES.path} (Debian "
                              "package publicsuffix)")
        root = PUBLIC_SUFFIXES.registrable(domain)
        if root is None:
            return site_error(404, f"{domain} is a public suffix: nobody can register it")
        zone = None
        for z in r53.list_hosted_zones(MaxItems="1000")["HostedZones"]:
            if z["Name"].rstrip(".").lower() == root and not z.get("Config", {}).get(
                    "PrivateZone"):
                zone = z
        if zone is None:
            return site_error(404, f"no hosted zone for {root}")
        zone_id = zone["Id"].split("/")[-1]
        alias = None
        for r in self._all_records(r53, zone_id):
            if r["Name"].rstrip(".").lower() == domain and r["Type"] == "A" and r.get(
                    "AliasTarget"):
                alias = r["AliasTarget"]["DNSName"].rstrip(".").lower()
        if alias is None:
            return site_error(404, f"no A alias record for {domain}")
        cf = self.client("cloudfront")
        dist = None
        for d in (cf.list_distributions()["DistributionList"].get("Items") or []):
            if d["DomainName"].lower() == alias:
                dist = d
        if dist is None:
            return site_error(404, f"no distribution answers as {alias}")
        config = cf.get_distribution(Id=dist["Id"])["Distribution"]["DistributionConfig"]
        why = self.certificate_problem(config.get("ViewerCertificate") or {}, domain, zone_id)
        if why:
            return site_error(502, why)
        origins = config["Origins"]["Items"]
        bucket = None
        for o in origins:
            got = website_bucket_region(o["DomainName"])
            if got is None:
                continue
            if self.bucket_region(got[0]) != got[1]:
                return site_error(502, f"origin {o['DomainName']}: bucket {got[0]} is not in "
                                  f"{got[1]}")
            bucket = got[0]
        if bucket is None:
            hosts = ", ".join(o["DomainName"] for o in origins)
            return site_error(502, f"no origin of the distribution is an S3 website endpoint "
                              f"that exists ({hosts})")
        s3 = self.client("s3")
        try:
            s3.get_bucket_website(Bucket=bucket)
            index = s3.get_bucket_website(Bucket=bucket)["IndexDocument"]["Suffix"]
        except Exception:  # noqa: BLE001
            return site_error(404, f"bucket {bucket} has no website configuration")
        key = urllib.parse.unquote(path)
        if key == "" or key.endswith("/"):
            key += index
        try:
            obj = s3.get_object(Bucket=bucket, Key=key)
        except Exception:  # noqa: BLE001
            return site_error(404, f"no object {key} in {bucket}")
        if not self.object_public(bucket, key):
            return site_error(403, f"object {key} in {bucket} is not publicly readable")
        body = obj["Body"].read()
        return Answer(200, {"Content-Type": obj.get("ContentType", "binary/octet-stream"),
                            "X-Wexil-Bucket": bucket, "X-Wexil-Key": key,
                            "X-Wexil-Distribution": dist["Id"]}, body)

    def certificate_problem(self, viewer, domain, zone_id):
        """Why a browser would refuse the distribution's certificate for DOMAIN, or None. The
        certificate must be ACM's, name DOMAIN (or a wildcard over it), and have every DNS
        validation record in the registrable domain's zone."""
        arn = viewer.get("ACMCertificateArn") or (
            viewer.get("Certificate") if viewer.get("CertificateSource") == "acm" else None)
        if not arn:
            return f"the distribution has no ACM certificate for {domain}"
        try:
            cert = self.client("acm").describe_certificate(CertificateArn=arn)["Certificate"]
        except Exception:  # noqa: BLE001 - no such certificate
            return f"certificate {arn} does not exist"
        names = [cert.get("DomainName", "")] + list(cert.get("SubjectAlternativeNames") or [])
        if not any(name_covers(n, domain) for n in names):
            return f"certificate {arn} does not name {domain} ({', '.join(names)})"
        records = self._all_records(self.client("route53"), zone_id)
        for o in cert.get("DomainValidationOptions") or []:
            rr = o.get("ResourceRecord")
            if o.get("ValidationMethod", "DNS") != "DNS" or not rr:
                return f"certificate {arn}: {o.get('DomainName')} is not validated by DNS"
            want = rr["Name"].rstrip(".").lower()
            if not any(r["Name"].rstrip(".").lower() == want and r["Type"] == rr["Type"] and
                       rr["Value"].rstrip(".").lower() in [
                           v["Value"].rstrip(".").lower() for v in r.get("ResourceRecords", [])]
                       for r in records):
                return (f"certificate {arn}: validation record {rr['Name']} is not in the zone "
                        "of the registrable domain")
        return None


def site_error(status, text):
    return Answer(status, {"Content-Type": "text/plain; charset=utf-8"}, (text + "\n").encode())


def name_covers(pattern, domain):
    pattern = pattern.rstrip(".").lower()
    if pattern.startswith("*."):
        head, _, rest = domain.partition(".")
        return bool(head) and rest == pattern[2:]
    return pattern == domain
