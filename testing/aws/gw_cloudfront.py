"""CloudFront operations: API versions moto does not route, full list summaries, paging, and
invalidation states as AWS reports them."""

import copy
import xml.etree.ElementTree as ET

from gw_core import CLOUDFRONT_MOTO_VERSION, child, child_text, parse_xml, write_xml


class CloudFrontOperations:
    def cf_forward(self, req):
        """CloudFront request at whatever API version, answered by moto's 2020-05-31 routes.
        AWS serves each API version at its own path prefix with the same member names; moto
        routes only 2020-05-31, so the prefix and namespace are rewritten both ways."""
        v = req.cloudfront_version
        path = req.raw_path
        body = req.body
        if v != CLOUDFRONT_MOTO_VERSION:
            path = f"/{CLOUDFRONT_MOTO_VERSION}/" + path[len(v) + 2:]
            body = body.replace(f"cloudfront.amazonaws.com/doc/{v}/".encode(),
                                f"cloudfront.amazonaws.com/doc/{CLOUDFRONT_MOTO_VERSION}/".encode())
        ans = self.forward(req, path=path, body=body)
        return self.cf_to_version(ans, v)

    def cf_to_version(self, ans, v):
        if v != CLOUDFRONT_MOTO_VERSION:
            ans.body = ans.body.replace(
                f"cloudfront.amazonaws.com/doc/{CLOUDFRONT_MOTO_VERSION}/".encode(),
                f"cloudfront.amazonaws.com/doc/{v}/".encode())
            loc = ans.header("Location")
            if loc:
                ans.drop_header("Location")
                ans.headers["Location"] = loc.replace(f"/{CLOUDFRONT_MOTO_VERSION}/", f"/{v}/")
        return ans

    # Every other CloudFront operation only needs the version rewrite.
    op_cloudfront_CreateDistribution = op_cloudfront_GetDistribution = cf_forward
    op_cloudfront_GetDistributionConfig = op_cloudfront_UpdateDistribution = cf_forward
    op_cloudfront_DeleteDistribution = op_cloudfront_Unknown = cf_forward

    def _fix_invalidation(self, ans, status_now):
        if ans.status >= 300 or not ans.body:
            return ans
        root, ns = parse_xml(ans.body)
        for el in root.iter("Status"):
            # AWS spells the finished state "Completed" (moto: "COMPLETED"), and a new
            # invalidation is "InProgress" in the CreateInvalidation answer.
            el.text = status_now or ("Completed" if el.text == "COMPLETED" else el.text)
        ans.body = write_xml(root, ns)
        return ans

    def op_cloudfront_CreateInvalidation(self, req):
        return self._fix_invalidation(self.cf_forward(req), "InProgress")

    def op_cloudfront_GetInvalidation(self, req):
        return self._fix_invalidation(self.cf_forward(req), None)

    def op_cloudfront_ListInvalidations(self, req):
        return self._fix_invalidation(self.cf_forward(req), None)

    def op_cloudfront_ListDistributions(self, req):
        v = req.cloudfront_version
        ans = self.moto_as("cloudfront", "GET", f"/{CLOUDFRONT_MOTO_VERSION}/distribution")
        if ans.status != 200:
            return self.cf_to_version(ans, v)
        root, ns = parse_xml(ans.body)
        items = child(root, "Items")
        summaries = list(items) if items is not None else []
        full = [self._cf_full_summary(s) for s in summaries]
        page, marker_next, max_items = self.page(req, full, key=lambda s: child_text(s, "Id"),
                                                 marker=req.qv("Marker"),
                                                 max_items=req.qv("MaxItems"))
        out = ET.Element("DistributionList")
        ET.SubElement(out, "Marker").text = req.qv("Marker") or ""
        if marker_next is not None:
            ET.SubElement(out, "NextMarker").text = marker_next
        ET.SubElement(out, "MaxItems").text = str(max_items)
        ET.SubElement(out, "IsTruncated").text = "true" if marker_next is not None else "false"
        ET.SubElement(out, "Quantity").text = str(len(page))
        if page:
            it = ET.SubElement(out, "Items")
            for s in page:
                it.append(s)
        ans.body = write_xml(out, ns)
        return self.cf_to_version(ans, v)

    # AWS's DistributionSummary members, in AWS's order; moto fills in only the first five.
    SUMMARY_MEMBERS = ["Id", "ARN", "Status", "LastModifiedTime", "DomainName", "Aliases",
                       "Origins", "OriginGroups", "DefaultCacheBehavior", "CacheBehaviors",
                       "CustomErrorResponses", "Comment", "PriceClass", "Enabled",
                       "ViewerCertificate", "Restrictions", "WebACLId", "HttpVersion",
                       "IsIPV6Enabled", "Staging"]

    def _cf_full_summary(self, summary):
        dist_id = child_text(summary, "Id")
        got = self.moto_as("cloudfront", "GET", f"/{CLOUDFRONT_MOTO_VERSION}/distribution/{dist_id}")
        config = None
        if got.status == 200:
            droot, _ = parse_xml(got.body)
            config = child(droot, "DistributionConfig")
        out = ET.Element("DistributionSummary")
        for name in self.SUMMARY_MEMBERS:
            src = child(summary, name)
            if src is None and config is not None:
                src = child(config, name)
            if src is None and name == "Staging":
                src = ET.Element("Staging")
                src.text = "false"
            if src is not None:
                out.append(copy.deepcopy(src))
        return out
