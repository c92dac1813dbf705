"""ACM operations: validation decided from DNS records in Route 53, the primary domain's entry
first, and ListCertificates paged by the gateway."""

import base64
import json

from gw_core import json_error


class AcmOperations:
    def op_acm_ListCertificates(self, req):
        body = req.json_body()
        wanted_size = body.pop("MaxItems", None)
        token = body.pop("NextToken", None)
        statuses = body.pop("CertificateStatuses", None)
        ans = self.forward(req, body=json.dumps(body).encode())
        if ans.status != 200:
            return ans
        doc = json.loads(ans.body)
        items = doc.get("CertificateSummaryList", [])
        if statuses:
            for s in items:
                self._acm_fix_summary(s)
            items = [s for s in items if s.get("Status") in statuses]
        start = 0
        if token:
            try:
                start = int(base64.b64decode(token).decode().split(":")[1])
            except (ValueError, IndexError):
                return json_error(400, "InvalidNextTokenException", "The token is invalid.")
        size = self.page_size(req, wanted_size)
        page = items[start:start + size]
        if not statuses:
            for s in page:
                self._acm_fix_summary(s)
        out = {"CertificateSummaryList": page}
        if start + size < len(items):
            out["NextToken"] = base64.b64encode(f"page:{start + size}".encode()).decode()
        ans.body = json.dumps(out).encode()
        return ans

    def _acm_fix_summary(self, summary):
        """A list summary with the Status that DescribeCertificate reports."""
        try:
            cert = self.client("acm").describe_certificate(
                CertificateArn=summary["CertificateArn"])["Certificate"]
        except Exception:  # noqa: BLE001
            return
        if cert.get("Type") != "AMAZON_ISSUED":
            return
        self._acm_validate(cert)
        summary["Status"] = cert["Status"]
        if cert["Status"] != "ISSUED":
            for k in ("IssuedAt", "NotBefore", "NotAfter"):
                summary.pop(k, None)

    def _acm_validate(self, cert):
        """AWS validates a DNS-validated certificate once each name's CNAME record is served
        from DNS; here, once it exists in the domain's hosted zone in Route 53."""
        opts = cert.get("DomainValidationOptions") or []
        if cert.get("Type") != "AMAZON_ISSUED" or cert.get("Status") not in (
                "PENDING_VALIDATION", "ISSUED"):
            return
        all_ok = bool(opts)
        for o in opts:
            rr = o.get("ResourceRecord")
            if o.get("ValidationMethod", "DNS") != "DNS" or not rr:
                all_ok = False
                continue
            ok = self._dns_has(rr["Name"], rr["Type"], rr["Value"])
            o["ValidationStatus"] = "SUCCESS" if ok else "PENDING_VALIDATION"
            all_ok = all_ok and ok
        cert["Status"] = "ISSUED" if all_ok else "PENDING_VALIDATION"
        if not all_ok:
            cert.pop("IssuedAt", None)
            cert.pop("NotBefore", None)
            cert.pop("NotAfter", None)

    def _dns_has(self, name, rtype, value):
        r53 = self.client("route53")
        want = name.rstrip(".").lower()
        zones = []
        kw = {}
        while True:
            resp = r53.list_hosted_zones(**kw)
            zones.extend(resp["HostedZones"])
            if not resp.get("IsTruncated"):
                break
            kw["Marker"] = resp["NextMarker"]
        best = None
        for z in zones:
            zn = z["Name"].rstrip(".").lower()
            if (want == zn or want.endswith("." + zn)) and (
                    best is None or len(zn) > len(best["Name"].rstrip("."))):
                if not z.get("Config", {}).get("PrivateZone"):
                    best = z
        if best is None:
            return False
        for r in self._all_records(r53, best["Id"].split("/")[-1]):
            if r["Name"].rstrip(".").lower() == want and r["Type"] == rtype:
                vals = [v["Value"].rstrip(".").lower() for v in r.get("ResourceRecords", [])]
                if value.rstrip(".").lower() in vals:
                    return True
        return False

    def op_acm_DescribeCertificate(self, req):
        ans = self.forward(req)
        if ans.status != 200:
            return ans
        doc = json.loads(ans.body)
        cert = doc.get("Certificate", {})
        opts = cert.get("DomainValidationOptions")
        if opts:
            # AWS lists the primary domain's entry first (moto's order is random).
            primary = cert.get("DomainName")
            opts.sort(key=lambda o: 0 if o.get("DomainName") == primary else 1)
        self._acm_validate(cert)
        ans.body = json.dumps(doc).encode()
        return ans
