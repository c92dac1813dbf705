"""Client for the gateway's test controls under /_wexil/ (JSON in and out).

    from control import Control
    c = Control("http://127.0.0.1:PORT")      # the AWS_ENDPOINT_URL of a running stack
    c.reset()
    c.script("s3:PutObject", status=500, code="InternalError", message="boom", times=2)
    c.override("route53domains:CheckDomainAvailability", "Availability",
               values=["PENDING", "PENDING", "AVAILABLE"])
    c.page_size("cloudfront:ListDistributions", 1)
    c.log(operation="PutObject")
"""

import json
import urllib.error
import urllib.parse
import urllib.request


class ControlError(Exception):
    pass


class Control:
    def __init__(self, endpoint_url, timeout=60):
        self.base = endpoint_url.rstrip("/") + "/_wexil/"
        self.timeout = timeout

    def _call(self, method, path, body=None, query=None):
        url = self.base + path
        if query:
            url += "?" + urllib.parse.urlencode(query)
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=self.timeout) as r:
                return json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            raise ControlError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}")

    def health(self):
        return self._call("GET", "health")

    def reset(self):
        """Clears moto's state and the gateway's own (domains, scripts, overrides, page sizes,
        log); signature checking returns to its start setting."""
        return self._call("POST", "reset")

    def log(self, since=0, service=None, operation=None):
        """Every request received, oldest first (entries with id > since)."""
        q = {"since": since}
        if service:
            q["service"] = service
        if operation:
            q["operation"] = operation
        return self._call("GET", "log", query=q)["entries"]

    def clear_log(self):
        return self._call("DELETE", "log")

    def script(self, operation, status=None, code=None, message=None, times=1, skip=0,
               delay=None, action=None, match=None):
        """Scripts the answer to the next `times` requests of `operation` ("service:Operation")
        after `skip` matching ones: an error (status, code, message), a delay in seconds before
        the answer, or action "drop" / "truncate" / "malformed". times=None: every request."""
        s = {"operation": operation, "times": times, "skip": skip}
        for k, v in (("status", status), ("code", code), ("message", message),
                     ("delay", delay), ("action", action), ("match", match)):
            if v is not None:
                s[k] = v
        return self._call("POST", "script", s)

    def clear_scripts(self):
        return self._call("DELETE", "script")

    def scripts(self):
        return self._call("GET", "script")["scripts"]

    def override(self, operation, path, value=None, values=None, match=None):
        """Overrides one member of successful answers of `operation`. `path` is dotted for JSON
        answers (Certificate.DomainValidationOptions.0.ValidationStatus) and "/"-separated
        below the root element for XML answers ("Status" in GetDistribution's <Distribution>).
        `values` is a sequence taken one per answer, after which real answers resume; `value`
        stays for good; a value of None removes the member. `match` limits it to requests
        whose JSON body or query has those values (e.g. {"CertificateArn": arn})."""
        o = {"operation": operation, "path": path}
        if values is not None:
            o["values"] = list(values)
        else:
            o["value"] = value
        if match:
            o["match"] = match
        return self._call("POST", "override", o)

    def clear_overrides(self):
        return self._call("DELETE", "override")

    def page_size(self, operation, size):
        """Splits the answers of a list operation into pages of `size` items (None: AWS's)."""
        return self._call("POST", "pagesize", {"operation": operation, "size": size})

    def s3_defaults(self, object_ownership="BucketOwnerEnforced", block_public_access=True):
        """What CreateBucket gives a bucket whose request names no ownership: AWS's defaults
        (ACLs disabled, public access blocked), or older ones such as ObjectWriter and no
        block, under which per-object public grants work."""
        return self._call("POST", "s3defaults", {"object_ownership": object_ownership,
                                                 "block_public_access": block_public_access})

    def sigcheck(self, enabled):
        return self._call("POST", "sigcheck", {"enabled": bool(enabled)})

    def validation(self, enabled, operations=None):
        """Checking requests against AWS's API models: on or off as a whole, or (with
        operations, "service:Operation" names) off or back on for those operations only.
        Reset turns it on for every operation."""
        body = {"enabled": bool(enabled)}
        if operations is not None:
            body["operations"] = list(operations)
        return self._call("POST", "validation", body)

    def seed_domain(self, domain, hosted_zone=True, taken=False):
        """Marks `domain` as held by the account (with a hosted zone unless hosted_zone is
        False), or, with taken=True, as held by somebody else (not available)."""
        return self._call("POST", "domains", {"domain": domain, "hosted_zone": hosted_zone,
                                              "taken": taken})

    def domains(self):
        return self._call("GET", "domains")

    def site(self, domain, path=""):
        """(status, content type, body) of GET https://DOMAIN/PATH as a visitor would see it."""
        url = self.base + "site/" + urllib.parse.quote(domain) + "/" + urllib.parse.quote(path)
        try:
            with urllib.request.urlopen(url, timeout=self.timeout) as r:
                return r.status, r.headers.get("Content-Type"), r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("Content-Type"), e.read()
