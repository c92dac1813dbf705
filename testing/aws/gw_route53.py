"""Route 53 operations: existing record sets refused on CREATE, unique change ids, and the
gateway's own paging of zones and record sets."""

import urllib.parse
import uuid
import xml.etree.ElementTree as ET

from gw_core import (ROUTE53_NS, Answer, child, child_text, now_iso, parse_xml, request_id,
                     set_child, write_xml, xml_error)


class Route53Operations:
    def op_route53_ChangeResourceRecordSets(self, req):
        try:
            root, _ = parse_xml(req.body)
        except ET.ParseError:
            return self.forward(req)
        zone_id = req.path.split("/")[3]
        r53 = self.client("route53")
        deleted = set()  # a batch may delete a record set and create it again
        for change in root.iter("Change"):
            rrs = child(change, "ResourceRecordSet")
            if rrs is None:
                continue
            name = child_text(rrs, "Name", "")
            rtype = child_text(rrs, "Type", "")
            ident = (name.rstrip(".").lower(), rtype, child_text(rrs, "SetIdentifier"))
            if child_text(change, "Action") == "DELETE":
                deleted.add(ident)
            if child_text(change, "Action") != "CREATE" or ident in deleted:
                continue
            if self._record_exists(r53, zone_id, name, rtype, ident[2]):
                # AWS refuses to CREATE a record set that already exists, whatever its value
                # (moto accepts it unless it is identical).
                fq = name if name.endswith(".") else name + "."
                which = f"name='{fq}', type='{rtype}'"
                if ident[2] is not None:
                    which += f", set-identifier='{ident[2]}'"
                return xml_error(400, "InvalidChangeBatch",
                                 f"[Tried to create resource record set [{which}] but it "
                                 "already exists]", ROUTE53_NS)
        ans = self.forward(req)
        if ans.status == 200:
            # AWS gives every change its own id; moto repeats one.
            aroot, ns = parse_xml(ans.body)
            info = child(aroot, "ChangeInfo")
            if info is not None:
                cid = "C" + uuid.uuid4().hex[:20].upper()
                set_child(info, "Id", f"/change/{cid}")
                set_child(info, "Status", "PENDING")
                with self.state.lock:
                    self.state.change_ids[cid] = child_text(info, "SubmittedAt") or now_iso()
                ans.body = write_xml(aroot, ns)
        return ans

    def op_route53_GetChange(self, req):
        cid = req.path.rstrip("/").split("/")[-1]
        with self.state.lock:
            submitted = self.state.change_ids.get(cid)
        if submitted is None:
            return xml_error(404, "NoSuchChange", f"A change with the specified change ID does "
                             f"not exist: {cid}", ROUTE53_NS)
        root = ET.Element("GetChangeResponse")
        info = ET.SubElement(root, "ChangeInfo")
        ET.SubElement(info, "Id").text = f"/change/{cid}"
        ET.SubElement(info, "Status").text = "INSYNC"
        ET.SubElement(info, "SubmittedAt").text = submitted
        return Answer(200, {"Content-Type": "text/xml", "x-amzn-RequestId": request_id()},
                      write_xml(root, ROUTE53_NS))

    def _record_exists(self, r53, zone_id, name, rtype, set_id=None):
        want = name.rstrip(".").lower()
        try:
            for rrs in self._all_records(r53, zone_id):
                if (rrs["Name"].rstrip(".").lower().replace("\\052", "*") == want and
                        rrs["Type"] == rtype and rrs.get("SetIdentifier") == set_id):
                    return True
        except Exception:  # noqa: BLE001 - an unknown zone is moto's to report
            return False
        return False

    def _all_records(self, r53, zone_id):
        out = []
        kw = {"HostedZoneId": zone_id}
        while True:
            page = r53.list_resource_record_sets(**kw)
            out.extend(page["ResourceRecordSets"])
            if not page.get("IsTruncated"):
                return out
            kw["StartRecordName"] = page["NextRecordName"]
            kw["StartRecordType"] = page["NextRecordType"]

    def op_route53_ListHostedZones(self, req):
        ans = self.moto_as("route53", "GET", "/2013-04-01/hostedzone?maxitems=1000")
        if ans.status != 200:
            return ans
        root, ns = parse_xml(ans.body)
        zones = list(child(root, "HostedZones") or [])
        page, nxt, max_items = self.page(req, zones, key=lambda z: child_text(z, "Id").split("/")[-1],
                                         marker=req.qv("marker"), max_items=req.qv("maxitems"),
                                         next_is_first_of_next_page=True)
        out = ET.Element("ListHostedZonesResponse")
        hz = ET.SubElement(out, "HostedZones")
        for z in page:
            hz.append(z)
        if req.qv("marker"):
            ET.SubElement(out, "Marker").text = req.qv("marker")
        ET.SubElement(out, "IsTruncated").text = "true" if nxt is not None else "false"
        if nxt is not None:
            ET.SubElement(out, "NextMarker").text = nxt
        ET.SubElement(out, "MaxItems").text = str(max_items)
        ans.body = write_xml(out, ns)
        return ans

    def op_route53_ListResourceRecordSets(self, req):
        zone_path = req.path
        ans = self.moto_as("route53", "GET", zone_path + "?maxitems=1000")
        if ans.status != 200:
            return ans
        root, ns = parse_xml(ans.body)
        records = list(child(root, "ResourceRecordSets") or [])
        start_name, start_type = req.qv("name"), req.qv("type")
        start = 0
        if start_name:
            want = start_name.rstrip(".").lower()
            start = len(records)
            for i, r in enumerate(records):
                if (child_text(r, "Name", "").rstrip(".").lower() == want and
                        (not start_type or child_text(r, "Type") == start_type)):
                    start = i
                    break
        size = self.page_size(req, req.qv("maxitems"))
        page = records[start:start + size]
        rest = records[start + size:]
        out = ET.Element("ListResourceRecordSetsResponse")
        rs = ET.SubElement(out, "ResourceRecordSets")
        for r in page:
            rs.append(r)
        ET.SubElement(out, "IsTruncated").text = "true" if rest else "false"
        if rest:
            ET.SubElement(out, "NextRecordName").text = child_text(rest[0], "Name")
            ET.SubElement(out, "NextRecordType").text = child_text(rest[0], "Type")
        ET.SubElement(out, "MaxItems").text = str(size)
        ans.body = write_xml(out, ns)
        return ans

    # -- names in lower case ---------------------------------------------------------------
    # Route 53 treats domain names without regard to case and stores and returns them in lower
    # case (Route 53 Developer Guide, "DNS domain name format"). moto keeps the case it was
    # given, so names are lowered on the way in (zone and record names in bodies, the
    # name/dnsname query parameters) and on the way out (zone and record names).

    def r53_lower_request(self, req):
        if req.body and req.operation in ("CreateHostedZone", "ChangeResourceRecordSets"):
            try:
                root, ns = parse_xml(req.body)
            except ET.ParseError:
                return
            if lower_names(root):
                req.body = write_xml(root, ns)
        if req.raw_query and any(k in req.query for k in ("name", "dnsname")):
            pairs = urllib.parse.parse_qsl(req.raw_query, keep_blank_values=True)
            pairs = [(k, v.lower() if k in ("name", "dnsname") else v) for k, v in pairs]
            req.raw_query = urllib.parse.urlencode(pairs, quote_via=urllib.parse.quote)
            req.raw_path = req.path + "?" + req.raw_query
            req.query = urllib.parse.parse_qs(req.raw_query, keep_blank_values=True)

    def r53_lower_answer(self, ans):
        if ans.status >= 300 or not ans.body or b"<" not in ans.body:
            return ans
        try:
            root, ns = parse_xml(ans.body)
        except ET.ParseError:
            return ans
        if lower_names(root):
            ans.body = write_xml(root, ns)
        return ans


def lower_names(root):
    """Lowers the zone and record names under root; True when one changed."""
    changed = False
    for el in lowered_name_elements(root):
        if el.text and el.text != el.text.lower():
            el.text = el.text.lower()
            changed = True
    return changed


def lowered_name_elements(root):
    """The elements that hold a zone's or a record set's name (and the DNSName of a
    ListHostedZonesByName answer)."""
    for parent in ("HostedZone", "ResourceRecordSet"):
        for el in root.iter(parent):
            n = child(el, "Name")
            if n is not None:
                yield n
    if root.tag == "CreateHostedZoneRequest":
        n = child(root, "Name")
        if n is not None:
            yield n
    if root.tag == "ListResourceRecordSetsResponse":
        n = child(root, "NextRecordName")
        if n is not None:
            yield n
    if root.tag == "ListHostedZonesByNameResponse":
        for name in ("DNSName", "NextDNSName"):
            n = child(root, name)
            if n is not None:
                yield n
