"""Test controls under /_wexil/ (JSON in, JSON out; never signed)."""

import copy
import json
import urllib.parse

from gw_core import CONTROL_PREFIX, PAGED_OPERATIONS, Answer
from gw_route53domains import valid_domain


def control(gw, method, raw_path, body):
    path, _, qs = raw_path.partition("?")
    q = {k: v[0] for k, v in urllib.parse.parse_qs(qs).items()}
    sub = path[len(CONTROL_PREFIX):]
    try:
        data = json.loads(body) if body.strip() else {}
    except ValueError:
        return jerr(400, "body is not JSON")
    st = gw.state

    if sub.startswith("site/"):
        rest = sub[len("site/"):]
        domain, _, p = rest.partition("/")
        if method not in ("GET", "HEAD"):
            return jerr(405, "GET only")
        return gw.site(urllib.parse.unquote(domain), p)
    if sub == "health" and method == "GET":
        return jok({"ok": True, "moto_url": gw.moto_url, "sigcheck": st.sigcheck,
                    "validation": st.validation})
    if sub == "reset" and method == "POST":
        gw.reset()
        return jok({"reset": True})
    if sub == "log":
        if method == "DELETE":
            with st.lock:
                st.log = []
            return jok({"cleared": True})
        since = int(q.get("since", 0))
        with st.lock:
            entries = [dict(e) for e in st.log if e["id"] > since]
        for k in ("service", "operation"):
            if k in q:
                entries = [e for e in entries if e[k] == q[k]]
        return jok({"entries": entries, "last": st.seq})
    if sub in ("script", "override"):
        attr = sub + "s"
        if method == "DELETE":
            with st.lock:
                setattr(st, attr, [])
            return jok({"cleared": True})
        if method == "GET":
            with st.lock:
                return jok({attr: copy.deepcopy(getattr(st, attr))})
        items = data if isinstance(data, list) else [data]
        for item in items:
            problem = (check_script if sub == "script" else check_override)(item)
            if problem:
                return jerr(400, problem)
        with st.lock:
            getattr(st, attr).extend(copy.deepcopy(items))
        return jok({"added": len(items)})
    if sub == "pagesize" and method == "POST":
        op, size = data.get("operation"), data.get("size")
        if op not in PAGED_OPERATIONS:
            return jerr(400, f"paged operations: {sorted(PAGED_OPERATIONS)}")
        with st.lock:
            if size:
                st.page_sizes[op] = int(size)
            else:
                st.page_sizes.pop(op, None)
        return jok({"operation": op, "size": size})
    if sub == "s3defaults" and method == "POST":
        ownership = data.get("object_ownership", "BucketOwnerEnforced")
        if ownership not in ("BucketOwnerEnforced", "BucketOwnerPreferred", "ObjectWriter"):
            return jerr(400, "object_ownership: BucketOwnerEnforced, BucketOwnerPreferred or "
                        "ObjectWriter")
        with st.lock:
            st.new_bucket_ownership = ownership
            st.new_bucket_block_public = bool(data.get("block_public_access", True))
            return jok({"object_ownership": st.new_bucket_ownership,
                        "block_public_access": st.new_bucket_block_public})
    if sub == "sigcheck" and method == "POST":
        with st.lock:
            st.sigcheck = bool(data.get("enabled", True))
        return jok({"sigcheck": st.sigcheck})
    if sub == "validation":
        if method == "POST":
            enabled = data.get("enabled", True)
            ops = data.get("operations")
            if not isinstance(enabled, bool) or (ops is not None and (
                    not isinstance(ops, list) or
                    not all(isinstance(o, str) and ":" in o for o in ops))):
                return jerr(400, "body: {\"enabled\": true|false, \"operations\": "
                            "[\"service:Operation\", ...]} (operations optional)")
            with st.lock:
                if ops is None:
                    st.validation = enabled
                    if enabled:
                        st.validation_off = set()
                elif enabled:
                    st.validation_off -= set(ops)
                else:
                    st.validation_off |= set(ops)
        elif method != "GET":
            return jerr(405, "GET or POST")
        with st.lock:
            return jok({"validation": st.validation, "off_for": sorted(st.validation_off)})
    if sub == "domains":
        if method == "GET":
            with st.lock:
                return jok({"domains": sorted(st.domains), "taken": sorted(st.taken)})
        name = data.get("domain")
        if not valid_domain(name or ""):
            return jerr(400, "domain must be a domain name")
        return jok(gw.seed_domain(name, data.get("hosted_zone", True), data.get("taken", False)))
    return jerr(404, f"unknown control {method} {path}")


def check_script(s):
    """None when s is a valid fault script (then completed with its defaults), else why not."""
    if not isinstance(s, dict) or ":" not in str(s.get("operation", "")):
        return "operation must be 'service:Operation'"
    if s.get("action") not in (None, "drop", "truncate", "malformed"):
        return "action must be drop, truncate or malformed"
    if not (s.get("status") or s.get("action") or s.get("delay")):
        return "a script needs status, action or delay"
    s.setdefault("times", 1)
    s.setdefault("skip", 0)
    return None


def check_override(o):
    if not isinstance(o, dict) or ":" not in str(o.get("operation", "")) or not o.get("path"):
        return "override needs operation ('service:Operation') and path"
    if "value" not in o and "values" not in o:
        return "override needs value or values"
    return None


def jok(obj):
    return Answer(200, {"Content-Type": "application/json"}, json.dumps(obj).encode())


def jerr(status, msg):
    return Answer(status, {"Content-Type": "application/json"},
                  json.dumps({"error": msg}).encode())
