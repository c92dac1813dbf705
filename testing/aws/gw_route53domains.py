"""Route 53 Domains, answered by the gateway itself (moto lacks most of it)."""

import copy
import re
import time
import uuid

import creds
from gw_core import json_answer, json_error


class Route53DomainsOperations:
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
            Name=name.lower(), CallerReference=f"RegisterDomain-{uuid.uuid4()}",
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
                Name=name.lower(), CallerReference=f"seed-{uuid.uuid4()}")["HostedZone"]["Id"]
        with self.state.lock:
            self.state.domains[name.lower()] = domain_detail(name, {"DurationInYears": 1})
        return {"domain": name, "hosted_zone_id": zone_id}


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
