"""Shared core of the gateway: XML helpers, error answers in each protocol's form, the Answer
and Request values, how a request names its service and operation, the SigV4 check, the
gateway's in-memory state and the request log."""

import base64
import hashlib
import json
import os
import re
import threading
import urllib.parse
import uuid
import xml.etree.ElementTree as ET
from datetime import datetime, timezone

import botocore.auth
import botocore.awsrequest
import botocore.credentials

CONTROL_PREFIX = "/_wexil/"
CLOUDFRONT_VERSIONS = ("2017-10-30", "2020-05-31")
CLOUDFRONT_MOTO_VERSION = "2020-05-31"
ROUTE53_NS = "https://route53.amazonaws.com/doc/2013-04-01/"
S3_NS = "http://s3.amazonaws.com/doc/2006-03-01/"
ALL_USERS = "http://acs.amazonaws.com/groups/global/AllUsers"
AUTH_USERS = "http://acs.amazonaws.com/groups/global/AuthenticatedUsers"
ALIAS_ZONE_CLOUDFRONT = "Z2FDTNDATAQYW2"
SIGNATURE_MISMATCH = ("The request signature we calculated does not match the signature you "
                      "provided. Check your key and signing method.")
SIGNATURE_MISMATCH_JSON = ("The request signature we calculated does not match the signature you "
                           "provided. Check your AWS Secret Access Key and signing method. Consult "
                           "the service documentation for details.")

# Bodies of object uploads are logged as length and SHA-256 only.
UPLOAD_OPERATIONS = ("PutObject", "UploadPart")
# List operations that the gateway pages itself, with AWS's page size when the request names none.
PAGED_OPERATIONS = {
    "cloudfront:ListDistributions": 100,
    "acm:ListCertificates": None,
    "route53:ListHostedZones": 100,
    "route53:ListResourceRecordSets": 300,
}



def now_iso():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def request_id():
    return str(uuid.uuid4())


def local(tag):
    return tag.rsplit("}", 1)[-1]


# ---------------------------------------------------------------------------------------------
# XML helpers: answers are parsed with namespaces stripped and written back with the root's
# default namespace, so that clients see the same plain xmlns="..." form that AWS sends.

def parse_xml(body):
    root = ET.fromstring(body)
    ns = root.tag[1:].split("}", 1)[0] if root.tag.startswith("{") else None
    for el in root.iter():
        el.tag = local(el.tag)
    return root, ns


def write_xml(root, ns):
    if ns:
        root.set("xmlns", ns)
    return b'<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root, encoding="utf-8")


def child(el, name):
    for c in el:
        if c.tag == name:
            return c
    return None


def child_text(el, name, default=None):
    c = child(el, name)
    return c.text if c is not None and c.text is not None else default


def set_child(el, name, text, before=None):
    c = child(el, name)
    if c is None:
        c = ET.Element(name)
        if before is not None:
            names = [x.tag for x in el]
            idx = next((names.index(b) for b in before if b in names), len(names))
            el.insert(idx, c)
        else:
            el.append(c)
    c.text = text
    return c


def remove_child(el, name):
    c = child(el, name)
    if c is not None:
        el.remove(c)


# ---------------------------------------------------------------------------------------------
# Error answers in each protocol's own form.

def s3_error(status, code, message, extra=None, method="GET"):
    rid = request_id()
    root = ET.Element("Error")
    ET.SubElement(root, "Code").text = code
    ET.SubElement(root, "Message").text = message
    for k, v in (extra or {}).items():
        ET.SubElement(root, k).text = v
    ET.SubElement(root, "RequestId").text = rid
    ET.SubElement(root, "HostId").text = base64.b64encode(os.urandom(24)).decode()
    body = b'<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root, encoding="utf-8")
    headers = {"Content-Type": "application/xml", "x-amz-request-id": rid,
               "x-amz-id-2": base64.b64encode(os.urandom(24)).decode()}
    if method == "HEAD":
        body = b""  # AWS answers HEAD requests without a body
    return Answer(status, headers, body)


def xml_error(status, code, message, ns, sender=True):
    rid = request_id()
    root = ET.Element("ErrorResponse")
    err = ET.SubElement(root, "Error")
    ET.SubElement(err, "Type").text = "Sender" if sender else "Receiver"
    ET.SubElement(err, "Code").text = code
    ET.SubElement(err, "Message").text = message
    ET.SubElement(root, "RequestId").text = rid
    return Answer(status, {"Content-Type": "text/xml", "x-amzn-RequestId": rid},
                  write_xml(root, ns))


def json_error(status, code, message):
    rid = request_id()
    body = json.dumps({"__type": code, "message": message}).encode()
    return Answer(status, {"Content-Type": "application/x-amz-json-1.1",
                           "x-amzn-RequestId": rid}, body)


def json_answer(obj, status=200):
    return Answer(status, {"Content-Type": "application/x-amz-json-1.1",
                           "x-amzn-RequestId": request_id()}, json.dumps(obj).encode())


def service_error(req, status, code, message):
    """An error answer in the form the request's service uses."""
    svc = req.service
    if svc == "s3":
        return s3_error(status, code, message, method=req.method)
    if svc in ("acm", "route53domains"):
        return json_error(status, code, message)
    if svc == "cloudfront":
        version = req.cloudfront_version or CLOUDFRONT_MOTO_VERSION
        return xml_error(status, code, message, f"http://cloudfront.amazonaws.com/doc/{version}/")
    if svc == "route53":
        return xml_error(status, code, message, ROUTE53_NS)
    if svc == "sts":
        return xml_error(status, code, message, "https://sts.amazonaws.com/doc/2011-06-15/")
    return xml_error(status, code, message, None)


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = dict(headers)
        self.body = body
        self.head_length = None  # Content-Length of a HEAD answer, which has no body here

    def header(self, name):
        for k, v in self.headers.items():
            if k.lower() == name.lower():
                return v
        return None

    def drop_header(self, name):
        for k in [k for k in self.headers if k.lower() == name.lower()]:
            del self.headers[k]


# ---------------------------------------------------------------------------------------------
# The request as the gateway sees it, with the operation it names.

AUTH_RE = re.compile(r"AWS4-HMAC-SHA256\s+Credential=([^,\s]+),\s*SignedHeaders=([^,\s]+),"
                     r"\s*Signature=([0-9a-fA-F]+)")


class Request:
    def __init__(self, method, raw_path, headers, body):
        self.method = method
        self.raw_path = raw_path
        self.path, _, self.raw_query = raw_path.partition("?")
        self.query = urllib.parse.parse_qs(self.raw_query, keep_blank_values=True)
        self.headers = headers  # list of (name, value)
        self.body = body
        self.auth = None
        self.scope_region = None
        self.scope_service = None
        self.access_key = None
        authz = self.header("Authorization")
        if authz:
            m = AUTH_RE.match(authz.strip())
            if m:
                parts = m.group(1).split("/")
                self.auth = {"credential": m.group(1), "signed_headers": m.group(2).split(";"),
                             "signature": m.group(3).lower()}
                if len(parts) == 5:
                    self.access_key, _, self.scope_region, self.scope_service, _ = parts
        self.cloudfront_version = None
        self.service, self.operation = classify(self)
        self.id = None

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def has_query(self, name):
        return name in self.query

    def qv(self, name):
        v = self.query.get(name)
        return v[0] if v else None

    @property
    def op(self):
        return f"{self.service}:{self.operation}"

    def json_body(self):
        try:
            return json.loads(self.body or b"{}")
        except ValueError:
            return {}

    def s3_bucket_key(self):
        parts = self.path.lstrip("/").split("/", 1)
        bucket = urllib.parse.unquote(parts[0]) if parts[0] else None
        key = urllib.parse.unquote(parts[1]) if len(parts) > 1 and parts[1] != "" else None
        return bucket, key


def classify(req):
    """(service, operation) of a request: from X-Amz-Target for JSON services, from the path
    for REST services, from Action for query services; everything else is S3 path-style."""
    target = req.header("X-Amz-Target")
    if target:
        prefix, _, op = target.partition(".")
        if prefix == "CertificateManager":
            return "acm", op
        if prefix.startswith("Route53Domains"):
            return "route53domains", op
        return (req.scope_service or prefix), op
    path = req.path
    if path.startswith("/2013-04-01/"):
        return "route53", classify_route53(req.method, path[len("/2013-04-01"):])
    for v in CLOUDFRONT_VERSIONS:
        if path.startswith(f"/{v}/"):
            req.cloudfront_version = v
            return "cloudfront", classify_cloudfront(req.method, path[len(v) + 1:])
    ctype = (req.header("Content-Type") or "").lower()
    if (req.scope_service not in (None, "s3") and
            (req.method == "POST" and "x-www-form-urlencoded" in ctype or "Action" in req.query)):
        form = urllib.parse.parse_qs(req.body.decode("utf-8", "replace")) if req.body else {}
        action = (form.get("Action") or req.query.get("Action") or ["Unknown"])[0]
        return req.scope_service, action
    if req.scope_service == "sts" or (req.method == "POST" and req.path == "/" and
                                      b"Action=AssumeRole" in (req.body or b"")):
        form = urllib.parse.parse_qs(req.body.decode("utf-8", "replace")) if req.body else {}
        return "sts", (form.get("Action") or ["Unknown"])[0]
    return "s3", classify_s3(req)


def classify_route53(method, p):
    segs = [s for s in p.split("/") if s]
    if not segs:
        return "Unknown"
    if segs[0] == "hostedzone":
        if len(segs) == 1:
            return {"GET": "ListHostedZones", "POST": "CreateHostedZone"}.get(method, "Unknown")
        if len(segs) == 2:
            return {"GET": "GetHostedZone", "DELETE": "DeleteHostedZone",
                    "POST": "UpdateHostedZoneComment"}.get(method, "Unknown")
        if segs[2] == "rrset":
            return {"GET": "ListResourceRecordSets",
                    "POST": "ChangeResourceRecordSets"}.get(method, "Unknown")
    if segs[0] == "hostedzonesbyname":
        return "ListHostedZonesByName"
    if segs[0] == "hostedzonecount":
        return "GetHostedZoneCount"
    if segs[0] == "change":
        return "GetChange"
    return "Unknown"


def classify_cloudfront(method, p):
    segs = [s for s in p.split("/") if s]
    if not segs or segs[0] != "distribution":
        return "Unknown"
    if len(segs) == 1:
        return {"GET": "ListDistributions", "POST": "CreateDistribution"}.get(method, "Unknown")
    if len(segs) == 2:
        return {"GET": "GetDistribution", "DELETE": "DeleteDistribution"}.get(method, "Unknown")
    if segs[2] == "config":
        return {"GET": "GetDistributionConfig", "PUT": "UpdateDistribution"}.get(method, "Unknown")
    if segs[2] == "invalidation":
        if len(segs) == 3:
            return {"GET": "ListInvalidations", "POST": "CreateInvalidation"}.get(method, "Unknown")
        return "GetInvalidation"
    return "Unknown"


S3_BUCKET_SUBRESOURCES = {
    # query word: (GET, PUT, DELETE)
    "website": ("GetBucketWebsite", "PutBucketWebsite", "DeleteBucketWebsite"),
    "ownershipControls": ("GetBucketOwnershipControls", "PutBucketOwnershipControls",
                          "DeleteBucketOwnershipControls"),
    "publicAccessBlock": ("GetPublicAccessBlock", "PutPublicAccessBlock",
                          "DeletePublicAccessBlock"),
    "acl": ("GetBucketAcl", "PutBucketAcl", None),
    "policy": ("GetBucketPolicy", "PutBucketPolicy", "DeleteBucketPolicy"),
    "location": ("GetBucketLocation", None, None),
    "uploads": ("ListMultipartUploads", None, None),
    "versioning": ("GetBucketVersioning", "PutBucketVersioning", None),
    "tagging": ("GetBucketTagging", "PutBucketTagging", "DeleteBucketTagging"),
    "cors": ("GetBucketCors", "PutBucketCors", "DeleteBucketCors"),
    "versions": ("ListObjectVersions", None, None),
}


# Operations on an object: (method, query word that must be present, operation); the first
# match wins.
S3_OBJECT_OPERATIONS = [
    ("PUT", "partNumber", "UploadPart"), ("PUT", "acl", "PutObjectAcl"),
    ("PUT", "tagging", "PutObjectTagging"), ("PUT", None, "PutObject"),
    ("POST", "uploads", "CreateMultipartUpload"), ("POST", "uploadId", "CompleteMultipartUpload"),
    ("DELETE", "uploadId", "AbortMultipartUpload"), ("DELETE", None, "DeleteObject"),
    ("GET", "acl", "GetObjectAcl"), ("GET", "uploadId", "ListParts"),
    ("GET", "tagging", "GetObjectTagging"), ("GET", None, "GetObject"),
    ("HEAD", None, "HeadObject"),
]


def classify_s3(req):
    bucket, key = req.s3_bucket_key()
    m = req.method
    if bucket is None:
        return "ListBuckets" if m == "GET" else "Unknown"
    if key is None:
        if m == "HEAD":
            return "HeadBucket"
        if m == "POST":
            return "DeleteObjects" if req.has_query("delete") else "Unknown"
        for word, ops in S3_BUCKET_SUBRESOURCES.items():
            if req.has_query(word):
                op = {"GET": ops[0], "PUT": ops[1], "DELETE": ops[2]}.get(m)
                return op or "Unknown"
        if m == "GET":
            return "ListObjectsV2" if req.qv("list-type") == "2" else "ListObjects"
        return {"PUT": "CreateBucket", "DELETE": "DeleteBucket"}.get(m, "Unknown")
    for method, word, op in S3_OBJECT_OPERATIONS:
        if m == method and (word is None or req.has_query(word)):
            if req.header("x-amz-copy-source") and op in ("UploadPart", "PutObject"):
                return {"UploadPart": "UploadPartCopy", "PutObject": "CopyObject"}[op]
            return op
    return "Unknown"


# ---------------------------------------------------------------------------------------------
# Signature check with botocore's signer as the reference.

class ExactHeadersSigner(botocore.auth.SigV4Auth):
    """SigV4 over exactly the headers the client named in SignedHeaders (as AWS does)."""

    def __init__(self, credentials, service, region, signed):
        super().__init__(credentials, service, region)
        self._signed = signed

    def headers_to_sign(self, request):
        hm = botocore.awsrequest.HTTPHeaders()
        for name in self._signed:
            for v in request.headers.get_all(name) or []:
                hm[name] = v
        return hm


class ExactHeadersS3Signer(botocore.auth.S3SigV4Auth):
    def __init__(self, credentials, service, region, signed):
        super().__init__(credentials, service, region)
        self._signed = signed

    headers_to_sign = ExactHeadersSigner.headers_to_sign


def canonical_query(raw_query):
    """The query re-encoded in SigV4's canonical form: AWS decodes what arrives and encodes it
    again with its own rules, so a client's choice of escaping does not matter."""
    pairs = []
    if raw_query:
        for pair in raw_query.split("&"):
            if pair == "":
                continue
            k, _, v = pair.partition("=")
            pairs.append((urllib.parse.quote(urllib.parse.unquote(k), safe="-_.~"),
                          urllib.parse.quote(urllib.parse.unquote(v), safe="-_.~")))
    return "&".join(f"{k}={v}" for k, v in sorted(pairs))


def check_signature(req, keys):
    """None when the request is correctly signed with a known key, else the error Answer."""
    svc = req.service
    if req.auth is None:
        if svc == "s3":
            return None  # anonymous S3 request: allowed, then judged by the object's grants
        if svc in ("acm", "route53domains"):
            return json_error(400, "MissingAuthenticationTokenException",
                              "Missing Authentication Token")
        return service_error(req, 403, "MissingAuthenticationToken",
                             "Missing Authentication Token")
    secret = keys.get(req.access_key)
    if secret is None:
        if svc == "s3":
            return s3_error(403, "InvalidAccessKeyId",
                            "The AWS Access Key Id you provided does not exist in our records.",
                            {"AWSAccessKeyId": req.access_key or ""}, req.method)
        if svc in ("acm", "route53domains"):
            return json_error(400, "UnrecognizedClientException",
                              "The security token included in the request is invalid.")
        return service_error(req, 403, "InvalidClientTokenId",
                             "The security token included in the request is invalid.")
    if svc == "s3" and not req.header("X-Amz-Content-SHA256"):
        # S3 requires the payload hash header on every SigV4-signed request.
        return s3_error(400, "InvalidRequest",
                        "Missing required header for this request: x-amz-content-sha256",
                        method=req.method)
    amz_date = req.header("X-Amz-Date") or ""
    signed = [h.lower() for h in req.auth["signed_headers"]]
    headers = botocore.awsrequest.HTTPHeaders()
    for k, v in req.headers:
        if k.lower() in signed:
            headers[k.lower()] = v
    content_sha = req.header("X-Amz-Content-SHA256")
    if content_sha and re.fullmatch(r"[0-9a-fA-F]{64}", content_sha):
        if hashlib.sha256(req.body or b"").hexdigest() != content_sha.lower():
            if svc == "s3":
                return s3_error(400, "XAmzContentSHA256Mismatch",
                                "The provided 'x-amz-content-sha256' header does not match what "
                                "was computed.", method=req.method)
            return mismatch_answer(req)
    # Path: decode what arrived and encode it once (S3 signs that form; the other services'
    # signer encodes it a second time itself).
    path = urllib.parse.quote(urllib.parse.unquote_to_bytes(req.path), safe="/~")
    query = canonical_query(req.raw_query)
    host = req.header("Host") or "localhost"
    url = f"http://{host}{path}" + (f"?{query}" if query else "")
    areq = botocore.awsrequest.AWSRequest(method=req.method, url=url, headers=headers,
                                          data=req.body or b"")
    areq.context["timestamp"] = amz_date
    cred = botocore.credentials.Credentials(req.access_key, secret)
    scope = req.auth["credential"].split("/")
    if len(scope) != 5 or scope[1] != amz_date[:8]:
        return mismatch_answer(req)
    cls = ExactHeadersS3Signer if scope[3] == "s3" else ExactHeadersSigner
    signer = cls(cred, scope[3], scope[2], signed)
    canonical = signer.canonical_request(areq)
    string_to_sign = signer.string_to_sign(areq, canonical)
    expected = signer.signature(string_to_sign, areq)
    if expected == req.auth["signature"]:
        return None
    return mismatch_answer(req, string_to_sign, canonical)


def mismatch_answer(req, string_to_sign="", canonical=""):
    if req.service == "s3":
        return s3_error(403, "SignatureDoesNotMatch", SIGNATURE_MISMATCH,
                        {"AWSAccessKeyId": req.access_key or "", "StringToSign": string_to_sign,
                         "SignatureProvided": req.auth["signature"] if req.auth else "",
                         "CanonicalRequest": canonical}, req.method)
    if req.service in ("acm", "route53domains"):
        return json_error(400, "InvalidSignatureException", SIGNATURE_MISMATCH_JSON)
    return service_error(req, 403, "SignatureDoesNotMatch", SIGNATURE_MISMATCH_JSON)


# ---------------------------------------------------------------------------------------------
# Gateway state (all in memory; reset clears it).

class State:
    def __init__(self, sigcheck):
        self.lock = threading.RLock()
        self.default_sigcheck = sigcheck
        self.clear()

    def clear(self):
        with self.lock:
            self.sigcheck = self.default_sigcheck
            self.validation = True     # requests are checked against AWS's API models
            self.validation_off = set()  # "service:Operation"s left unchecked
            self.log = []
            self.seq = 0
            self.scripts = []      # fault scripts, in the order they were added
            self.overrides = []    # answer field overrides
            self.page_sizes = {}   # "service:Operation" -> items per page
            self.domains = {}      # held domains: name -> detail
            self.taken = set()     # domains held by somebody else
            self.operations = {}   # registrar operations: id -> record
            self.change_ids = {}   # Route 53 change ids handed out -> submitted time
            self.bucket_regions = {}
            self.upload_times = {}  # multipart upload id -> when CreateMultipartUpload ran
            # What CreateBucket gives a bucket that names no ownership: AWS's defaults since
            # April 2023 unless a test asks for the older ones.
            self.new_bucket_ownership = "BucketOwnerEnforced"
            self.new_bucket_block_public = True


def set_json_path(doc, path, value):
    parts = [int(p) if p.isdigit() else p for p in path.split(".")]
    cur = doc
    for p in parts[:-1]:
        try:
            cur = cur[p]
        except (KeyError, IndexError, TypeError):
            return
    last = parts[-1]
    if value is None:
        try:
            del cur[last]
        except (KeyError, IndexError, TypeError):
            pass
    else:
        try:
            cur[last] = value
        except (IndexError, TypeError):
            pass


def set_xml_path(root, path, value):
    parts = path.split("/")
    cur = root
    for p in parts[:-1]:
        nxt = child(cur, p)
        if nxt is None:
            return
        cur = nxt
    if value is None:
        remove_child(cur, parts[-1])
    else:
        set_child(cur, parts[-1], str(value))


def log_entry(req):
    e = {"id": None, "time": now_iso(), "service": req.service, "operation": req.operation,
         "method": req.method, "path": urllib.parse.unquote(req.path), "raw_path": req.path,
         "query": {k: v if len(v) > 1 else v[0] for k, v in req.query.items()},
         "headers": [[k, v] for k, v in req.headers]}
    body = req.body or b""
    payload = decode_aws_chunked(body) if "aws-chunked" in (
        req.header("Content-Encoding") or "") else body
    e["body_length"] = len(payload)
    e["body_sha256"] = hashlib.sha256(payload).hexdigest()
    if req.operation not in UPLOAD_OPERATIONS:
        try:
            e["body"] = payload.decode("utf-8")
        except UnicodeDecodeError:
            e["body_base64"] = base64.b64encode(payload).decode()
    return e


def decode_aws_chunked(data):
    out = bytearray()
    i = 0
    while i < len(data):
        j = data.find(b"\r\n", i)
        if j < 0:
            break
        size = int(data[i:j].split(b";")[0] or b"0", 16)
        if size == 0:
            break
        out += data[j + 2:j + 2 + size]
        i = j + 2 + size + 2
    return bytes(out)
