"""The site as a visitor sees it: DNS alias -> distribution -> website origin -> bucket ->
object."""

import re
import urllib.parse

from gw_core import Answer

class SiteView:

    def site(self, domain, path):
        """Serves DOMAIN/PATH as a browser would see it: DNS alias -> distribution -> website
        origin -> bucket -> object."""
        r53 = self.client("route53")
        root = ".".join(domain.rstrip(".").split(".")[-2:])
        zone = None
        for z in r53.list_hosted_zones(MaxItems="1000")["HostedZones"]:
            if z["Name"].rstrip(".").lower() == root.lower():
                zone = z
        if zone is None:
            return site_error(404, f"no hosted zone for {root}")
        alias = None
        for r in self._all_records(r53, zone["Id"].split("/")[-1]):
            if r["Name"].rstrip(".").lower() == domain.lower() and r["Type"] == "A" and r.get(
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
        origins = cf.get_distribution(Id=dist["Id"])["Distribution"]["DistributionConfig"][
            "Origins"]["Items"]
        bucket = None
        for o in origins:
            m = re.fullmatch(r"(.+)\.s3-website[.-]([a-z0-9-]+)\.amazonaws\.com", o["DomainName"])
            if m:
                bucket = m.group(1)
        if bucket is None:
            return site_error(502, "the distribution has no S3 website origin")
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


def site_error(status, text):
    return Answer(status, {"Content-Type": "text/plain; charset=utf-8"}, (text + "\n").encode())
