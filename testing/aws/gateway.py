"""Gateway in front of moto: checks SigV4 signatures, corrects moto where it answers
differently from AWS, and offers test controls under /_wexil/.

Run by the `stack` script:  python3 gateway.py --moto-url URL --port PORT [--no-sigcheck]
Only the Python standard library and boto3/botocore are used.
"""

import argparse
import http.client
import http.server
import json
import os
import socket
import sys
import threading
import time
import urllib.parse
from datetime import datetime, timezone

import boto3
import botocore.config

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import creds  # noqa: E402
from api_model import Validator  # noqa: E402
from gw_acm import AcmOperations  # noqa: E402
from gw_cloudfront import CloudFrontOperations  # noqa: E402
from gw_controls import control  # noqa: E402
from gw_core import (CONTROL_PREFIX, PAGED_OPERATIONS, UPLOAD_OPERATIONS, Answer,  # noqa: E402
                     Request, State, check_signature, log_entry, parse_xml, service_error,
                     set_json_path, set_xml_path, write_xml)
from gw_route53 import Route53Operations  # noqa: E402
from gw_route53domains import Route53DomainsOperations  # noqa: E402
from gw_s3 import S3Operations  # noqa: E402
from gw_site import SiteView  # noqa: E402


# ---------------------------------------------------------------------------------------------
# The gateway proper.

class Gateway(CloudFrontOperations, Route53Operations, AcmOperations,
              Route53DomainsOperations, S3Operations, SiteView):
    def __init__(self, moto_url, sigcheck=True, keys=None):
        self.moto_url = moto_url.rstrip("/")
        u = urllib.parse.urlsplit(self.moto_url)
        self.moto_host, self.moto_port = u.hostname, u.port
        self.keys = dict(keys or creds.KEYS)
        self.state = State(sigcheck)
        self.validator = Validator()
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
        with st.lock:
            validate = st.validation and req.op not in st.validation_off
        if validate:
            refused = self.check_model(req, entry)
            if refused is not None:
                return refused, None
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
        if req.service == "route53":
            self.r53_lower_request(req)
        handler = getattr(self, "op_" + req.service + "_" + req.operation, None)
        if handler is None and req.service == "route53domains":
            handler = self.op_route53domains_unsupported
        if req.service == "s3" and handler is None:
            handler = self.s3_generic
        ans = handler(req) if handler else self.forward(req)
        if req.service == "route53":
            ans = self.r53_lower_answer(ans)
        ans = self.apply_overrides(req, ans)
        return ans, fault

    def check_model(self, req, entry):
        """The refusal AWS sends for a request its API model does not allow, else None. The
        reasons go into the request's log entry and the gateway's log."""
        problem = self.validator.check(req.service, req.operation, req.method, req.path,
                                       req.query, req.headers, req.body,
                                       req.header("X-Amz-Target"))
        if problem is None:
            return None
        reasons = [what for _, what in problem.reasons]
        with self.state.lock:
            entry["refused"] = {"by": "api-model", "code": problem.code, "reasons": reasons}
        sys.stderr.write(f"api-model: refused {req.op} ({req.method} {req.path}) with "
                         f"{problem.status} {problem.code}: {'; '.join(reasons)}\n")
        sys.stderr.flush()
        return service_error(req, problem.status, problem.code, problem.message)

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
