"""Gateway in front of moto: checks SigV4 signatures, corrects moto where it answers
differently from AWS, and offers test controls under /_wexil/.

Run by the `stack` script:  python3 gateway.py --moto-url URL --port PORT [--no-sigcheck]
Only the Python standard library and boto3/botocore are used.
"""

import argparse
import base64
import copy
import hashlib
import http.client
import http.server
import json
import os
import re
import socket
import sys
import threading
import time
import urllib.parse
import uuid
import xml.etree.ElementTree as ET
from datetime import datetime, timezone

import boto3
import botocore.auth
import botocore.awsrequest
import botocore.config
import botocore.credentials

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import creds  # noqa: E402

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
    if m == "DELETE":
        return "AbortMultipartUpload" if req.has_query("uploadId") else "DeleteObject"
    if m == "GET":
        if req.has_query("acl"):
            return "GetObjectAcl"
        if req.has_query("uploadId"):
            return "ListParts"
        if req.has_query("tagging"):
            return "GetObjectTagging"
        return "GetObject"
    if m == "HEAD":
        return "HeadObject"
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


# ---------------------------------------------------------------------------------------------
# The gateway proper.

class Gateway:
    def __init__(self, moto_url, sigcheck=True, keys=None):
        self.moto_url = moto_url.rstrip("/")
        u = urllib.parse.urlsplit(self.moto_url)
        self.moto_host, self.moto_port = u.hostname, u.port
        self.keys = dict(keys or creds.KEYS)
        self.state = State(sigcheck)
        self._clients = {}
        self._clients_lock = threading.Lock()

    # -- moto access --------------------------------------------------------------------------

    def moto(self, method, path, headers=None, body=b""):
        """One raw request to moto; returns an Answer."""
        conn = http.client.HTTPConnection(self.moto_host, self.moto_port, timeout=120)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            have_host = False
            for k, v in headers or []:
                lk = k.lower()
                if lk in ("content-length", "transfer-encoding", "connection", "expect"):
                    continue
                if lk == "host":
                    have_host = True
                conn.putheader(k, v)
            if not have_host:
                conn.putheader("Host", f"{self.moto_host}:{self.moto_port}")
            if body or method in ("PUT", "POST"):
                conn.putheader("Content-Length", str(len(body or b"")))
            conn.endheaders(body or None)
            resp = conn.getresponse()
            data = resp.read()
            hdrs = {}
            for k, v in resp.getheaders():
                if k.lower() in ("transfer-encoding", "connection", "server", "date"):
                    continue
                hdrs[k] = v
            ans = Answer(resp.status, hdrs, data)
            if method == "HEAD":
                ans.head_length = resp.getheader("Content-Length")
            return ans
        finally:
            conn.close()

    def moto_as(self, service, method, path, body=b"", headers=()):
        """A request to moto that moto routes to `service`: moto picks the service from the
        credential scope (its own signature check is off)."""
        day = datetime.now(timezone.utc).strftime("%Y%m%d")
        auth = (f"AWS4-HMAC-SHA256 Credential={creds.ACCESS_KEY_ID}/{day}/{creds.REGION}/"
                f"{service}/aws4_request, SignedHeaders=host, Signature=" + "0" * 64)
        return self.moto(method, path, [("Authorization", auth)] + list(headers), body)

    def client(self, service):
        """A boto3 client that talks to moto directly (not through the gateway)."""
        with self._clients_lock:
            c = self._clients.get(service)
            if c is None:
                c = boto3.client(
                    service, endpoint_url=self.moto_url, region_name=creds.REGION,
                    aws_access_key_id=creds.ACCESS_KEY_ID,
                    aws_secret_access_key=creds.SECRET_ACCESS_KEY,
                    config=botocore.config.Config(s3={"addressing_style": "path"},
                                                  retries={"total_max_attempts": 1}))
                self._clients[service] = c
            return c

    def reset(self):
        self.moto("POST", "/moto-api/reset")
        self.state.clear()

    # -- request handling ---------------------------------------------------------------------

    def handle(self, req):
        """Answer one AWS request; returns (Answer, fault) where fault names a transport fault
        to apply while sending ('drop', 'truncate', 'malformed') or None."""
        st = self.state
        entry = log_entry(req)
        with st.lock:
            st.seq += 1
            req.id = entry["id"] = st.seq
            st.log.append(entry)
            sigcheck = st.sigcheck
        if sigcheck:
            err = check_signature(req, self.keys)
            if err is not None:
                return err, None
        script = self.take_script(req)
        fault = None
        if script:
            if script.get("delay"):
                time.sleep(float(script["delay"]))
            if script.get("action") == "drop":
                return None, "drop"
            if script.get("status"):
                return service_error(req, int(script["status"]), script.get("code", "InternalError"),
                                     script.get("message", "Scripted failure")), None
            fault = script.get("action")
        handler = getattr(self, "op_" + req.service + "_" + req.operation, None)
        if handler is None and req.service == "route53domains":
            handler = self.op_route53domains_unsupported
        if req.service == "s3" and handler is None:
            handler = self.s3_generic
        ans = handler(req) if handler else self.forward(req)
        ans = self.apply_overrides(req, ans)
        return ans, fault

    def forward(self, req, path=None, body=None, headers=None):
        headers = list(req.headers if headers is None else headers)
        body = req.body if body is None else body
        if req.auth is None and req.service != "s3":
            # Unsigned (signature checking off): name the service the way moto routes by.
            headers = [(k, v) for k, v in headers if k.lower() != "authorization"]
            day = datetime.now(timezone.utc).strftime("%Y%m%d")
            headers.append(("Authorization",
                            f"AWS4-HMAC-SHA256 Credential={creds.ACCESS_KEY_ID}/{day}/"
                            f"{creds.REGION}/{req.service}/aws4_request, SignedHeaders=host, "
                            "Signature=" + "0" * 64))
        ctype = req.header("Content-Type") or ""
        if "x-www-form-urlencoded" in ctype.lower() and req.service not in ("sts",):
            # AWS reads the body as the operation's own document whatever its label; moto
            # would parse it as a form, so it gets the protocol's own content type instead.
            real = {"acm": "application/x-amz-json-1.1",
                    "route53domains": "application/x-amz-json-1.1"}.get(req.service,
                                                                        "application/xml")
            if req.service == "s3" and req.operation in UPLOAD_OPERATIONS + (
                    "CreateMultipartUpload",):
                real = "application/octet-stream" if req.operation == "UploadPart" else ctype
            if real != ctype:
                headers = [(k, v) for k, v in headers if k.lower() != "content-type"]
                headers.append(("Content-Type", real))
        return self.moto(req.method, path or req.raw_path, headers, body)

    def take_script(self, req):
        st = self.state
        with st.lock:
            for s in st.scripts:
                if s["operation"] != req.op:
                    continue
                m = s.get("match") or {}
                if any(req.qv(k) != str(v) for k, v in (m.get("query") or {}).items()):
                    continue
                if m.get("path_contains") and m["path_contains"] not in urllib.parse.unquote(
                        req.path):
                    continue
                if m.get("body_contains") and m["body_contains"].encode() not in (req.body or b""):
                    continue
                if s.get("skip", 0) > 0:
                    s["skip"] -= 1
                    continue
                if s.get("times") is not None:
                    if s["times"] <= 0:
                        continue
                    s["times"] -= 1
                s["used"] = s.get("used", 0) + 1
                return dict(s)
        return None

    # -- answer field overrides ---------------------------------------------------------------

    def apply_overrides(self, req, ans):
        st = self.state
        todo = []
        with st.lock:
            for o in st.overrides:
                if o["operation"] != req.op:
                    continue
                m = o.get("match") or {}
                if m:
                    body = req.json_body() if req.service in ("acm", "route53domains") else {}
                    if any(str(body.get(k)) != str(v) and req.qv(k) != str(v)
                           for k, v in m.items()):
                        continue
                if ans.status >= 300:
                    continue
                if "values" in o:
                    if not o["values"]:
                        continue
                    value = o["values"].pop(0)
                else:
                    value = o.get("value")
                todo.append((o["path"], value))
        if not todo:
            return ans
        if req.service in ("acm", "route53domains"):
            doc = json.loads(ans.body or b"{}")
            for path, value in todo:
                set_json_path(doc, path, value)
            ans.body = json.dumps(doc).encode()
        else:
            root, ns = parse_xml(ans.body)
            for path, value in todo:
                set_xml_path(root, path, value)
            ans.body = write_xml(root, ns)
        return ans

    # ======================= CloudFront =======================================================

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

    # ======================= Route 53 =========================================================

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

    # ======================= paging ===========================================================

    def page_size(self, req, requested):
        with self.state.lock:
            forced = self.state.page_sizes.get(req.op)
        sizes = [int(x) for x in (forced, requested) if x]
        if sizes:
            return max(1, min(sizes))
        return PAGED_OPERATIONS.get(req.op) or 1000

    def page(self, req, items, key, marker, max_items, next_is_first_of_next_page=False):
        """Slices items for a Marker-paged list. CloudFront's NextMarker names the last item of
        this page (the next page starts after it); Route 53's names the first of the next page."""
        size = self.page_size(req, max_items)
        start = 0
        if marker:
            keys = [key(i) for i in items]
            if marker in keys:
                start = keys.index(marker) + (0 if next_is_first_of_next_page else 1)
            else:
                start = len(items)
        page = items[start:start + size]
        rest = items[start + size:]
        nxt = None
        if rest:
            nxt = key(rest[0]) if next_is_first_of_next_page else key(page[-1])
        return page, nxt, size

    # ======================= ACM ==============================================================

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

    # ======================= Route 53 Domains (answered by the gateway) ======================

    def op_route53domains_unsupported(self, req):
        return json_error(400, "UnsupportedOperation",
                          f"The local stack does not implement {req.operation}.")

    def op_route53domains_CheckDomainAvailability(self, req):
        name = req.json_body().get("DomainName", "")
        if not valid_domain(name):
            return json_error(400, "InvalidInput", f"Domain name {name} is not valid")
        with self.state.lock:
            held = name.lower() in self.state.domains or name.lower() in self.state.taken
        return json_answer({"Availability": "UNAVAILABLE" if held else "AVAILABLE"})

    def op_route53domains_RegisterDomain(self, req):
        b = req.json_body()
        name = b.get("DomainName", "")
        years = b.get("DurationInYears")
        if not valid_domain(name):
            return json_error(400, "InvalidInput", f"Domain name {name} is not valid")
        if not isinstance(years, int) or not 1 <= years <= 10:
            return json_error(400, "InvalidInput",
                              "Errors: [DurationInYears must be between 1 and 10]")
        for c in ("AdminContact", "RegistrantContact", "TechContact"):
            if not isinstance(b.get(c), dict):
                return json_error(400, "InvalidInput", f"Errors: [{c} is required]")
        with self.state.lock:
            if name.lower() in self.state.domains or name.lower() in self.state.taken:
                return json_error(400, "DomainLimitExceeded"
                                  if name.lower() in self.state.domains else "InvalidInput",
                                  f"Domain {name} is not available")
        # AWS creates a public hosted zone for a domain it registers.
        self.client("route53").create_hosted_zone(
            Name=name, CallerReference=f"RegisterDomain-{uuid.uuid4()}",
            HostedZoneConfig={"Comment": "HostedZone created by Route53 Registrar",
                              "PrivateZone": False})
        op_id = str(uuid.uuid4())
        with self.state.lock:
            self.state.domains[name.lower()] = domain_detail(name, b)
            self.state.operations[op_id] = {"OperationId": op_id, "Status": "SUCCESSFUL",
                                            "DomainName": name, "Type": "REGISTER_DOMAIN",
                                            "SubmittedDate": time.time()}
        return json_answer({"OperationId": op_id})

    def op_route53domains_GetOperationDetail(self, req):
        op_id = req.json_body().get("OperationId", "")
        with self.state.lock:
            op = self.state.operations.get(op_id)
            op = dict(op) if op else None
        if op is None:
            return json_error(400, "InvalidInput", f"Operation {op_id} not found")
        return json_answer(op)

    def op_route53domains_GetDomainDetail(self, req):
        name = req.json_body().get("DomainName", "")
        with self.state.lock:
            d = self.state.domains.get(name.lower())
            d = copy.deepcopy(d) if d else None
        if d is None:
            return json_error(400, "InvalidInput",
                              f"Domain {name} not found in {creds.ACCOUNT_ID} account")
        return json_answer(d)

    def op_route53domains_ListDomains(self, req):
        with self.state.lock:
            ds = [{"DomainName": d["DomainName"], "AutoRenew": d["AutoRenew"],
                   "TransferLock": True, "Expiry": d["ExpirationDate"]}
                  for d in self.state.domains.values()]
        return json_answer({"Domains": ds})

    def seed_domain(self, name, hosted_zone=True, taken=False):
        if taken:
            with self.state.lock:
                self.state.taken.add(name.lower())
            return {"domain": name, "taken": True}
        zone_id = None
        if hosted_zone:
            zone_id = self.client("route53").create_hosted_zone(
                Name=name, CallerReference=f"seed-{uuid.uuid4()}")["HostedZone"]["Id"]
        with self.state.lock:
            self.state.domains[name.lower()] = domain_detail(name, {"DurationInYears": 1})
        return {"domain": name, "hosted_zone_id": zone_id}

    # ======================= S3 ===============================================================

    def bucket_region(self, bucket):
        with self.state.lock:
            r = self.state.bucket_regions.get(bucket)
        if r:
            return r
        try:
            loc = self.client("s3").get_bucket_location(Bucket=bucket).get("LocationConstraint")
        except Exception:  # noqa: BLE001 - no such bucket: moto answers the request itself
            return None
        r = loc or "us-east-1"
        if r == "EU":
            r = "eu-west-1"
        with self.state.lock:
            self.state.bucket_regions[bucket] = r
        return r

    def s3_generic(self, req):
        bucket, key = req.s3_bucket_key()
        op = req.operation
        if bucket and op not in ("CreateBucket", "ListBuckets"):
            region = self.bucket_region(bucket)
            if region and req.scope_region and region != req.scope_region:
                # AWS answers a request sent to the wrong region with 301 PermanentRedirect
                # and names the bucket's region in x-amz-bucket-region.
                a = s3_error(301, "PermanentRedirect",
                             "The bucket you are attempting to access must be addressed using "
                             "the specified endpoint. Please send all future requests to this "
                             "endpoint.",
                             {"Endpoint": f"{bucket}.s3.{region}.amazonaws.com",
                              "Bucket": bucket}, req.method)
                a.headers["x-amz-bucket-region"] = region
                return a
        if req.auth is None and op not in ("GetObject", "HeadObject"):
            return s3_error(403, "AccessDenied", "Access Denied", method=req.method)
        if req.auth is None and not self.object_public(bucket, key):
            return s3_error(403, "AccessDenied", "Access Denied", method=req.method)
        if op in ("PutObject", "CreateMultipartUpload", "CopyObject", "PutObjectAcl",
                  "PutBucketAcl"):
            refusal = self.check_acl(req, bucket, op)
            if refusal:
                return refusal
        if op == "CreateBucket":
            return self.s3_create_bucket(req, bucket)
        if op == "PutObject" and "x-www-form-urlencoded" in (req.header("Content-Type") or
                                                             "").lower():
            return self.s3_put_form_labelled(req, bucket, key)
        ans = self.forward(req)
        if op == "CreateMultipartUpload" and ans.status < 300:
            m = re.search(rb"<UploadId>([^<]*)</UploadId>", ans.body or b"")
            if m:
                with self.state.lock:
                    self.state.upload_times[m.group(1).decode()] = datetime.now(timezone.utc)
        if op == "ListMultipartUploads" and ans.status < 300:
            ans.body = self.s3_upload_initiated_times(ans.body)
        if op == "DeleteBucket" and ans.status < 300:
            with self.state.lock:
                self.state.bucket_regions.pop(bucket, None)
        return ans

    def s3_upload_initiated_times(self, body):
        """moto reports every multipart upload as initiated at 2010-11-10T20:48:33.000Z; S3
        reports the time the upload was created, which is what tells a client's own recent
        uploads from older ones. Uploads the gateway saw created get that time."""
        with self.state.lock:
            times = dict(self.state.upload_times)

        def fix(m):
            when = times.get(m.group(1).decode())
            if when is None:
                return m.group(0)
            stamp = when.strftime("%Y-%m-%dT%H:%M:%S.") + f"{when.microsecond // 1000:03d}Z"
            return m.group(0)[:m.start(2) - m.start(0)] + stamp.encode() + \
                m.group(0)[m.end(2) - m.start(0):]
        return re.sub(rb"<UploadId>([^<]*)</UploadId>.*?<Initiated>([^<]*)</Initiated>", fix,
                      body or b"", flags=re.S)

    def s3_create_bucket(self, req, bucket):
        location = None
        if req.body:
            try:
                root, _ = parse_xml(req.body)
                location = child_text(root, "LocationConstraint")
            except ET.ParseError:
                return s3_error(400, "MalformedXML", "The XML you provided was not well-formed "
                                "or did not validate against our published schema")
        target = location or "us-east-1"
        if req.scope_region and target != req.scope_region:
            # AWS refuses a location constraint other than the endpoint's own region.
            if location is None:
                return s3_error(400, "IllegalLocationConstraintException",
                                "The unspecified location constraint is incompatible for the "
                                "region specific endpoint this request was sent to.")
            return s3_error(400, "IllegalLocationConstraintException",
                            f"The {location} location constraint is incompatible for the region "
                            "specific endpoint this request was sent to.")
        ans = self.forward(req)
        if ans.status == 200:
            s3 = self.client("s3")
            with self.state.lock:
                default_ownership = self.state.new_bucket_ownership
                block = self.state.new_bucket_block_public
            ownership = req.header("x-amz-object-ownership") or default_ownership
            # Since April 2023 AWS creates every bucket with ACLs disabled (ownership
            # BucketOwnerEnforced unless the request names another) and with all four public
            # access blocks on. moto stores neither by itself.
            s3.put_bucket_ownership_controls(
                Bucket=bucket, OwnershipControls={"Rules": [{"ObjectOwnership": ownership}]})
            if block:
                s3.put_public_access_block(Bucket=bucket, PublicAccessBlockConfiguration={
                    "BlockPublicAcls": True, "IgnorePublicAcls": True,
                    "BlockPublicPolicy": True, "RestrictPublicBuckets": True})
            with self.state.lock:
                self.state.bucket_regions[bucket] = target
        return ans

    def s3_put_form_labelled(self, req, bucket, key):
        """PutObject whose content type is application/x-www-form-urlencoded. AWS stores the
        body and the type as sent; moto would parse the body as a form and store nothing. So
        the body goes to moto as octet-stream, and a copy onto itself then sets the type (and
        again the grants, which a copy does not keep)."""
        ctype = req.header("Content-Type")
        headers = [(k, v) for k, v in req.headers if k.lower() != "content-type"]
        headers.append(("Content-Type", "application/octet-stream"))
        ans = self.moto(req.method, req.raw_path, headers, req.body)
        if ans.status != 200:
            return ans
        copy_headers = [("Content-Type", ctype), ("x-amz-metadata-directive", "REPLACE"),
                        ("x-amz-copy-source", urllib.parse.quote(f"/{bucket}/{key}"))]
        for k, v in req.headers:
            lk = k.lower()
            if lk.startswith(("x-amz-meta-", "x-amz-grant-")) or lk in (
                    "x-amz-acl", "cache-control", "content-disposition", "content-encoding",
                    "content-language", "expires", "x-amz-storage-class", "x-amz-tagging"):
                copy_headers.append((k, v))
        copied = self.moto_as("s3", "PUT", req.path, b"", copy_headers)
        if copied.status != 200:
            return copied
        return ans

    def bucket_settings(self, bucket):
        s3 = self.client("s3")
        try:
            ownership = s3.get_bucket_ownership_controls(Bucket=bucket)[
                "OwnershipControls"]["Rules"][0]["ObjectOwnership"]
        except Exception:  # noqa: BLE001 - none stored: ACLs are enabled
            ownership = "ObjectWriter"
        try:
            pab = s3.get_public_access_block(Bucket=bucket)["PublicAccessBlockConfiguration"]
        except Exception:  # noqa: BLE001
            pab = {}
        return ownership, pab

    def check_acl(self, req, bucket, op):
        grants = []
        canned = req.header("x-amz-acl")
        for k, v in req.headers:
            if k.lower().startswith("x-amz-grant-"):
                grants.append(v)
        body_grants = b""
        if op in ("PutObjectAcl", "PutBucketAcl") and req.body:
            body_grants = req.body
        if not canned and not grants and not body_grants:
            return None
        ownership, pab = self.bucket_settings(bucket)
        if ownership == "BucketOwnerEnforced" and canned != "bucket-owner-full-control":
            # AWS: a bucket with ACLs disabled refuses every request that sets an ACL, other
            # than bucket-owner-full-control.
            return s3_error(400, "AccessControlListNotSupported", "The bucket does not allow ACLs",
                            method=req.method)
        public = (canned in ("public-read", "public-read-write", "authenticated-read") or
                  any(ALL_USERS in g or AUTH_USERS in g for g in grants) or
                  ALL_USERS.encode() in body_grants or AUTH_USERS.encode() in body_grants)
        if public and pab.get("BlockPublicAcls"):
            # AWS: with BlockPublicAcls on, a request that grants the public access is denied.
            return s3_error(403, "AccessDenied", "Access Denied", method=req.method)
        return None

    def object_public(self, bucket, key):
        """True when an anonymous reader may read the object, as AWS decides it from the
        object's grants and the bucket's IgnorePublicAcls block."""
        if not bucket or not key:
            return False
        ownership, pab = self.bucket_settings(bucket)
        if ownership == "BucketOwnerEnforced" or pab.get("IgnorePublicAcls"):
            return False
        try:
            acl = self.client("s3").get_object_acl(Bucket=bucket, Key=key)
        except Exception:  # noqa: BLE001
            return False
        for g in acl.get("Grants", []):
            if g.get("Grantee", {}).get("URI") == ALL_USERS and g.get("Permission") in (
                    "READ", "FULL_CONTROL"):
                return True
        return False

    # ======================= visitor's view of the site =======================================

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


def valid_domain(name):
    return bool(re.fullmatch(r"(?=.{1,253}$)([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}",
                             name or "", re.I))


def domain_detail(name, b):
    now = time.time()
    years = b.get("DurationInYears", 1)
    contact = b.get("RegistrantContact") or {}
    return {"DomainName": name,
            "Nameservers": [{"Name": f"ns-{i}.awsdns-{i:02d}.org"} for i in range(1, 5)],
            "AutoRenew": bool(b.get("AutoRenew", True)),
            "AdminContact": b.get("AdminContact") or contact,
            "RegistrantContact": contact,
            "TechContact": b.get("TechContact") or contact,
            "AdminPrivacy": True, "RegistrantPrivacy": True, "TechPrivacy": True,
            "RegistrarName": "Amazon Registrar, Inc.",
            "CreationDate": now, "UpdatedDate": now,
            "ExpirationDate": now + 365 * 24 * 3600 * years,
            "StatusList": ["clientTransferProhibited"]}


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


# ---------------------------------------------------------------------------------------------
# HTTP front end.

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "AmazonS3"
    sys_version = ""

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes; without this, Nagle's algorithm and the
        # client's delayed ACK add 40 ms to every answer.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s - %s\n" % (self.address_string(), fmt % args))

    def read_body(self):
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            out = bytearray()
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def do(self):
        gw = self.server.gateway
        try:
            body = self.read_body()
            if self.path.startswith(CONTROL_PREFIX):
                ans = control(gw, self.command, self.path, body)
                return self.send(ans, None)
            headers = [(k, v) for k, v in self.headers.items()]
            req = Request(self.command, self.path, headers, body)
            ans, fault = gw.handle(req)
            self.send(ans, fault, head=self.command == "HEAD")
        except (ConnectionError, socket.timeout):
            self.close_connection = True
        except Exception as e:  # noqa: BLE001 - report, never hang the client
            import traceback
            traceback.print_exc()
            try:
                self.send(Answer(500, {"Content-Type": "text/plain"},
                                 f"gateway error: {type(e).__name__}: {e}\n".encode()), None)
            except OSError:
                pass

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = do_PATCH = do

    def send(self, ans, fault, head=False):
        if fault == "drop":
            return self.hang_up()  # a dropped connection: no answer at all
        body = ans.body or b""
        if fault == "malformed":
            body = b"<<<malformed answer" + os.urandom(8).hex().encode()
        self.send_response(ans.status)
        for k, v in ans.headers.items():
            if k.lower() in ("content-length",):
                continue
            self.send_header(k, v)
        if head:
            self.send_header("Content-Length", ans.head_length or "0")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if head:
            return
        if fault == "truncate":
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            return self.hang_up()
        self.wfile.write(body)

    def hang_up(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


# ---------------------------------------------------------------------------------------------
# Control endpoints.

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
        return jok({"ok": True, "moto_url": gw.moto_url, "sigcheck": st.sigcheck})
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--moto-url", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--no-sigcheck", action="store_true")
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args()
    srv = Server((a.host, a.port), Handler)
    srv.gateway = Gateway(a.moto_url, sigcheck=not a.no_sigcheck)
    srv.verbose = a.verbose
    # Load the botocore models of moto-side clients now rather than on the first request.
    threading.Thread(target=lambda: [srv.gateway.client(s) for s in (
        "s3", "route53", "acm", "cloudfront")], daemon=True).start()
    print(f"gateway listening on {a.host}:{a.port}", flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
