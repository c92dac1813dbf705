"""Checks requests against the AWS API model of the version they use, as AWS's front ends do
before an operation runs: required members, types, enumerations, ranges, lengths, patterns,
XML elements that are not members of their shape, and a Quantity that differs from the number
of Items.

The models are botocore's data files on this machine (botocore/data/SERVICE/VERSION/
service-2.json, or .json.gz in newer releases), read through botocore's own Loader, which
takes either form. Each (service, version) is loaded once per process, on first use.

    v = Validator()
    problem = v.check(service, operation, version, method, path, query, headers, body)
    # None, or a Problem: .status, .code, .message (what AWS answers), .reasons (every finding)

Versions: CloudFront and Route 53 name theirs in the path (/2017-10-30/..., /2013-04-01/...);
the JSON services in X-Amz-Target's prefix (Route53Domains_v20140515); S3 has one.
STS (query protocol) is not checked.
"""

import base64
import email.utils
import json
import re
import threading
import urllib.parse
import xml.etree.ElementTree as ET
from datetime import datetime

import botocore.loaders
import botocore.model

try:  # the models' patterns are Java regular expressions; `regex` knows \p{...} classes
    import regex as _re
except ImportError:  # pragma: no cover - the image has it; plain re skips what it cannot read
    _re = re

# Kinds of finding.
REQUIRED, TYPE, ENUM, RANGE, LENGTH, PATTERN, UNKNOWN, QUANTITY, MALFORMED = (
    "required", "type", "enum", "range", "length", "pattern", "unknown", "quantity", "malformed")

S3_MALFORMED_XML = ("The XML you provided was not well-formed or did not validate against our "
                    "published schema")


class Problem:
    """Why a request is refused, and the answer AWS gives for it."""

    def __init__(self, status, code, message, reasons):
        self.status = status
        self.code = code
        self.message = message
        self.reasons = reasons  # [(kind, "path: what")]

    def __repr__(self):
        return f"Problem({self.status}, {self.code!r}, {self.reasons!r})"


# ---------------------------------------------------------------------------------------------
# What each service answers. Each line cites the AWS documentation that gives it.

def refusal(service, findings):
    """The (status, code, message) AWS sends for these findings."""
    kinds = {k for k, _ in findings}
    text = describe(findings)
    if service == "s3":
        # Amazon S3 API Reference, "Error responses": MalformedXML (400) "The XML you provided
        # was not well-formed or did not validate against our published schema";
        # InvalidArgument (400) for a header or query parameter value it cannot take.
        if any(p.startswith("body") for _, p in findings_paths(findings)):
            return 400, "MalformedXML", S3_MALFORMED_XML
        return 400, "InvalidArgument", text
    if service == "cloudfront":
        # CloudFront API Reference (the error shapes of CreateDistribution and
        # UpdateDistribution): InconsistentQuantities (400) "The value of Quantity and the size
        # of Items don't match"; MissingBody (400) "This operation requires a body";
        # InvalidArgument (400) "An argument is invalid" for everything else.
        if QUANTITY in kinds:
            return 400, "InconsistentQuantities", text
        if kinds == {MALFORMED} and any("empty" in w for _, w in findings):
            return 400, "MissingBody", "This operation requires a body. Ensure that the body " \
                "is present and the Content-Type header is set."
        return 400, "InvalidArgument", text
    if service == "route53":
        # Route 53 API Reference, every operation's errors: InvalidInput (400) "The input is
        # not valid", with the validation messages in AWS's "N validation error(s) detected"
        # form.
        return 400, "InvalidInput", text
    if service == "route53domains":
        # Route 53 Domains API Reference: InvalidInput (400) "The requested item is not
        # acceptable ..." for a parameter that is not valid.
        return 400, "InvalidInput", text
    if service == "acm":
        # ACM API Reference, "Common Errors": ValidationException (400) "The input fails to
        # satisfy the constraints specified by an AWS service."
        return 400, "ValidationException", text
    return 400, "ValidationError", text


def findings_paths(findings):
    return [(k, w.split(":", 1)[0]) for k, w in findings]


def describe(findings):
    n = len(findings)
    head = f"{n} validation error{'s' if n != 1 else ''} detected: "
    return head + "; ".join(w for _, w in findings)


# ---------------------------------------------------------------------------------------------
# Models.

class Models:
    """botocore service models, loaded once per (service, version) on first use."""

    def __init__(self, loader=None):
        self._loader = loader or botocore.loaders.Loader()
        self._lock = threading.Lock()
        self._models = {}
        self._versions = {}
        self._ops = {}

    def versions(self, service):
        with self._lock:
            v = self._versions.get(service)
            if v is None:
                try:
                    v = self._loader.list_api_versions(service, "service-2")
                except Exception:  # noqa: BLE001 - unknown service: nothing to check against
                    v = []
                self._versions[service] = v
            return v

    def model(self, service, version):
        key = (service, version)
        with self._lock:
            m = self._models.get(key)
            if m is None:
                data = self._loader.load_service_model(service, "service-2", version)
                m = botocore.model.ServiceModel(data, service)
                self._models[key] = m
            return m

    def operation(self, service, version, name):
        """(OperationModel, compiled path template) or None when the model has no such
        operation."""
        key = (service, version, name)
        with self._lock:
            if key in self._ops:
                return self._ops[key]
        m = self.model(service, version)
        try:
            op = m.operation_model(name)
        except botocore.model.OperationNotFoundError:
            op = None
        entry = None
        if op is not None:
            entry = (op, path_template(op.http.get("requestUri", "/")))
        with self._lock:
            self._ops[key] = entry
        return entry


def path_template(request_uri):
    """A regular expression for the path part of a requestUri ("/{Bucket}/{Key+}?uploads"),
    with one group per label; a trailing slash is optional on either side."""
    path = request_uri.split("?", 1)[0].rstrip("/")
    out, names = "", []
    for part in re.split(r"(\{[^}]+\})", path):
        if part.startswith("{"):
            name = part[1:-1]
            greedy = name.endswith("+")
            names.append(name.rstrip("+"))
            out += "(.+)" if greedy else "([^/]*)"
        else:
            out += re.escape(part)
    return re.compile(out + "/?$"), names


# ---------------------------------------------------------------------------------------------
# The checks.

_patterns = {}
_patterns_lock = threading.Lock()


def compiled(pattern):
    with _patterns_lock:
        if pattern in _patterns:
            return _patterns[pattern]
    try:
        c = _re.compile(pattern)
    except Exception:  # noqa: BLE001 - a pattern this engine cannot read is not checked
        c = None
    with _patterns_lock:
        _patterns[pattern] = c
    return c


def lower_camel(name):
    return name[:1].lower() + name[1:]


def show(value):
    s = str(value)
    return s if len(s) <= 80 else s[:77] + "..."


class Checker:
    """Walks one request's values against its shapes and gathers findings."""

    def __init__(self):
        self.findings = []

    def add(self, kind, path, what):
        self.findings.append((kind, f"{path}: {what}"))

    # -- scalars (as text from a path, query, header or XML; or a JSON value) -----------------

    def scalar(self, shape, value, path, from_text):
        t = shape.type_name
        meta = shape.metadata
        if t == "string":
            if not isinstance(value, str):
                return self.add(TYPE, path, f"Value '{show(value)}' is not a string")
            enum = shape.enum
            if enum and value not in enum:
                return self.add(ENUM, path, f"Value '{show(value)}' failed to satisfy "
                                "constraint: Member must satisfy enum value set: "
                                f"[{', '.join(enum)}]")
            self.length(meta, len(value), value, path)
            pat = meta.get("pattern")
            if pat:
                c = compiled(pat)
                if c is not None and not c.search(value):
                    self.add(PATTERN, path, f"Value '{show(value)}' failed to satisfy constraint: "
                             f"Member must satisfy regular expression pattern: {pat}")
            return None
        if t in ("integer", "long"):
            if from_text:
                try:
                    n = int(value.strip())
                except ValueError:
                    return self.add(TYPE, path, f"Value '{show(value)}' is not an integer")
            elif isinstance(value, bool) or not isinstance(value, int):
                return self.add(TYPE, path, f"Value '{show(value)}' is not an integer")
            else:
                n = value
            self.range(meta, n, path)
            return None
        if t in ("double", "float"):
            try:
                n = float(value) if (from_text or not isinstance(value, bool)) else None
            except (TypeError, ValueError):
                n = None
            if n is None:
                return self.add(TYPE, path, f"Value '{show(value)}' is not a number")
            self.range(meta, n, path)
            return None
        if t == "boolean":
            ok = value in ("true", "false") if from_text else isinstance(value, bool)
            if not ok:
                self.add(TYPE, path, f"Value '{show(value)}' is not a boolean")
            return None
        if t == "timestamp":
            if not (from_text and parse_time(value)) and not (
                    not from_text and (isinstance(value, (int, float)) and not isinstance(
                        value, bool) or isinstance(value, str) and parse_time(value))):
                self.add(TYPE, path, f"Value '{show(value)}' is not a timestamp")
            return None
        if t == "blob":
            if not from_text:
                try:
                    base64.b64decode(value, validate=True)
                except (TypeError, ValueError):
                    self.add(TYPE, path, "Value is not base64")
            return None
        return None

    def length(self, meta, n, value, path):
        if "min" in meta and n < meta["min"]:
            self.add(LENGTH, path, f"Value '{show(value)}' failed to satisfy constraint: Member "
                     f"must have length greater than or equal to {meta['min']}")
        if "max" in meta and n > meta["max"]:
            self.add(LENGTH, path, f"Value '{show(value)}' failed to satisfy constraint: Member "
                     f"must have length less than or equal to {meta['max']}")

    def range(self, meta, n, path):
        if "min" in meta and n < meta["min"]:
            self.add(RANGE, path, f"Value '{n}' failed to satisfy constraint: Member must have "
                     f"value greater than or equal to {meta['min']}")
        if "max" in meta and n > meta["max"]:
            self.add(RANGE, path, f"Value '{n}' failed to satisfy constraint: Member must have "
                     f"value less than or equal to {meta['max']}")

    def missing(self, path):
        self.add(REQUIRED, path, "Value null failed to satisfy constraint: Member must not be null")

    # -- JSON ------------------------------------------------------------------------------

    def json_value(self, shape, value, path):
        t = shape.type_name
        if t == "structure":
            if not isinstance(value, dict):
                return self.add(TYPE, path, "Value is not an object")
            for name in shape.required_members:
                if value.get(name) is None:
                    self.missing(join(path, lower_camel(name)))
            for name, v in value.items():
                member = shape.members.get(name)
                if member is None or v is None:
                    continue  # AWS's JSON services pass over members they do not know
                self.json_value(member, v, join(path, lower_camel(name)))
            return None
        if t == "list":
            if not isinstance(value, list):
                return self.add(TYPE, path, "Value is not a list")
            self.length(shape.metadata, len(value), f"[{len(value)} items]", path)
            for i, item in enumerate(value, 1):
                self.json_value(shape.member, item, f"{path}.{i}.member")
            return None
        if t == "map":
            if not isinstance(value, dict):
                return self.add(TYPE, path, "Value is not a map")
            self.length(shape.metadata, len(value), f"[{len(value)} entries]", path)
            for k, v in value.items():
                self.scalar(shape.key, k, f"{path}.key", False)
                self.json_value(shape.value, v, f"{path}.{k}")
            return None
        return self.scalar(shape, value, path, False)

    # -- XML -------------------------------------------------------------------------------

    def xml_value(self, shape, el, path):
        t = shape.type_name
        if t == "structure":
            return self.xml_structure(shape, el, path)
        if t == "list":
            return self.xml_list_items(shape, list(el), path)
        if t == "map":
            return None  # no operation the gateway serves sends one in XML
        if len(el):
            return self.add(UNKNOWN, path, f"Element <{el[0].tag}> is not a member of a "
                            f"{t} value")
        return self.scalar(shape, el.text or "", path, True)

    def xml_list_items(self, shape, items, path):
        element = shape.member.serialization.get("name", "member")
        if not shape.serialization.get("flattened"):
            for it in items:
                if it.tag != element:
                    self.add(UNKNOWN, path, f"Element <{it.tag}> is not a member of this list "
                             f"(its items are <{element}>)")
            items = [it for it in items if it.tag == element]
        self.length(shape.metadata, len(items), f"[{len(items)} items]", path)
        for i, it in enumerate(items, 1):
            self.xml_value(shape.member, it, f"{path}.{i}.member")

    def xml_structure(self, shape, el, path):
        by_tag = xml_members(shape)
        seen = {}
        for c in el:
            hit = by_tag.get(c.tag)
            if hit is None:
                self.add(UNKNOWN, join(path, lower_camel(c.tag)),
                         f"Element <{c.tag}> is not a member of {shape.name}")
                continue
            seen.setdefault(hit[0], []).append(c)
        for name in shape.required_members:
            m = shape.members[name]
            if m.serialization.get("xmlAttribute"):
                if m.serialization.get("name", name) not in (attr_local(a) for a in el.attrib):
                    self.missing(join(path, lower_camel(name)))
            elif name not in seen:
                self.missing(join(path, lower_camel(name)))
        for name, els in seen.items():
            m = shape.members[name]
            sub = join(path, lower_camel(name))
            if m.type_name == "list" and m.serialization.get("flattened"):
                self.xml_list_items(m, els, sub)
                continue
            if len(els) > 1:
                self.add(UNKNOWN, sub, f"Element <{els[0].tag}> appears {len(els)} times")
            self.xml_value(m, els[0], sub)
        # A Quantity that counts Items (CloudFront's lists).
        if "Quantity" in shape.members and "Items" in shape.members and "Quantity" in seen:
            q = (seen["Quantity"][0].text or "").strip()
            items = seen.get("Items")
            n = len(list(items[0])) if items else 0
            if q.lstrip("-").isdigit() and int(q) != n:
                self.add(QUANTITY, join(path, "quantity"), f"Quantity {q} differs from the "
                         f"number of Items ({n})")


def join(path, name):
    return f"{path}.{name}" if path else name


def attr_local(name):
    return name.rsplit("}", 1)[-1]


_xml_members_cache = {}
_xml_members_lock = threading.Lock()


def xml_members(shape):
    """{element name: (member name, member shape)} of a structure, attributes left out."""
    key = id(shape)
    with _xml_members_lock:
        got = _xml_members_cache.get(key)
        if got is not None and got[0] is shape:
            return got[1]
    out = {}
    for name, m in shape.members.items():
        if m.serialization.get("xmlAttribute"):
            continue
        out[m.serialization.get("name", name)] = (name, m)
    with _xml_members_lock:
        _xml_members_cache[key] = (shape, out)
    return out


def parse_time(text):
    text = (text or "").strip()
    if not text:
        return False
    try:
        datetime.fromisoformat(text.replace("Z", "+00:00"))
        return True
    except ValueError:
        pass
    if email.utils.parsedate(text):
        return True
    try:
        float(text)
        return True
    except ValueError:
        return False


# ---------------------------------------------------------------------------------------------
# One request.

class Validator:
    def __init__(self, models=None):
        self.models = models or Models()

    def version(self, service, path, target):
        """The API version a request uses, or None when there is no model to check it by."""
        versions = self.models.versions(service)
        if not versions:
            return None
        if service in ("cloudfront", "route53"):
            seg = path.lstrip("/").split("/", 1)[0]
            return seg if seg in versions else None
        if target:
            prefix = target.partition(".")[0]
            for v in versions:
                if self.models.model(service, v).metadata.get("targetPrefix") == prefix:
                    return v
            return None
        return versions[-1]

    def check(self, service, operation, method, path, query, headers, body, target=None):
        """None when the request passes its model, else the Problem. path is the raw path
        (still percent-encoded); query maps names to lists of values; headers is a list of
        (name, value)."""
        if service == "sts":
            return None
        version = self.version(service, path, target)
        if version is None:
            return None
        entry = self.models.operation(service, version, operation)
        if entry is None:
            return None
        op, (template, labels) = entry
        shape = op.input_shape
        if shape is None:
            return None
        chk = Checker()
        protocol = self.models.model(service, version).metadata.get("protocol")
        if protocol == "json":
            try:
                doc = json.loads(body or b"{}")
            except ValueError:
                chk.add(MALFORMED, "body", "The body is not JSON")
                doc = None
            if doc is not None:
                chk.json_value(shape, doc, "")
        elif protocol == "rest-xml":
            self.rest_xml(chk, op, shape, template, labels, method, path, query, headers, body)
        else:
            return None
        if not chk.findings:
            return None
        status, code, message = refusal(service, chk.findings)
        return Problem(status, code, message, chk.findings)

    def rest_xml(self, chk, op, shape, template, labels, method, path, query, headers, body):
        m = template.match(path)
        uri = {}
        if m:
            uri = {n: urllib.parse.unquote(g) for n, g in zip(labels, m.groups())}
        hdrs = {}
        for k, v in headers:
            hdrs.setdefault(k.lower(), v)
        payload = shape.serialization.get("payload")
        body_members = []
        for name, member in shape.members.items():
            loc = member.serialization.get("location")
            where = member.serialization.get("name", name)
            if loc == "uri":
                value = uri.get(where)
                if value is None:
                    if name in shape.required_members and m:
                        chk.missing(lower_camel(name))
                    continue
                chk.scalar(member, value, lower_camel(name), True)
            elif loc == "querystring":
                if member.type_name == "map":
                    continue
                values = query.get(where)
                if not values:
                    if name in shape.required_members:
                        chk.missing(lower_camel(name))
                    continue
                if member.type_name == "list":
                    for i, v in enumerate(values, 1):
                        chk.scalar(member.member, v, f"{lower_camel(name)}.{i}.member", True)
                else:
                    chk.scalar(member, values[0], lower_camel(name), True)
            elif loc == "header":
                if member.type_name in ("map", "list"):
                    continue
                value = hdrs.get(where.lower())
                if value is None:
                    if name in shape.required_members:
                        chk.missing(lower_camel(name))
                    continue
                if member.metadata.get("jsonvalue") or member.serialization.get("jsonvalue"):
                    continue
                chk.scalar(member, value, lower_camel(name), True)
            elif loc in ("headers", "statusCode"):
                continue
            elif name != payload:
                body_members.append(name)
        if payload:
            member = shape.members[payload]
            if member.type_name != "structure":
                return  # a blob or string body (an object's bytes): nothing to check
            root_name = member.serialization.get("name", payload)
            if not (body or b"").strip():
                if payload in shape.required_members:
                    chk.add(MALFORMED, f"body.{lower_camel(payload)}", "The request body is "
                            "empty")
                return
            root = self.parse(chk, body, root_name)
            if root is not None:
                chk.xml_value(member, root, "body." + lower_camel(payload))
        elif body_members:
            root_name = shape.serialization.get("name", shape.name)
            if not (body or b"").strip():
                for name in body_members:
                    if name in shape.required_members:
                        chk.missing("body." + lower_camel(name))
                return
            root = self.parse(chk, body, root_name)
            if root is not None:
                chk.xml_structure(body_shape(shape, body_members), root, "body")

    @staticmethod
    def parse(chk, body, root_name):
        """The body's root element (namespaces dropped), or None with the finding that it is
        not well-formed or not root_name."""
        try:
            root = ET.fromstring(body)
        except ET.ParseError as e:
            chk.add(MALFORMED, "body", f"The XML is not well-formed ({e})")
            return None
        for el in root.iter():
            el.tag = el.tag.rsplit("}", 1)[-1]
        if root.tag != root_name:
            chk.add(UNKNOWN, "body", f"Root element <{root.tag}> is not <{root_name}>")
            return None
        return root


class _BodyShape:
    """The body part of an input shape that has no payload member (its members sent as the
    root element's children)."""

    def __init__(self, shape, names):
        self.name = shape.name
        self.type_name = "structure"
        self.members = {n: shape.members[n] for n in names}
        self.required_members = [n for n in shape.required_members if n in self.members]


_body_shapes = {}
_body_shapes_lock = threading.Lock()


def body_shape(shape, names):
    key = (id(shape), tuple(names))
    with _body_shapes_lock:
        got = _body_shapes.get(key)
        if got is None or got[0] is not shape:
            got = (shape, _BodyShape(shape, names))
            _body_shapes[key] = got
        return got[1]
