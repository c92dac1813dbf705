#include "route53.h"

#include <chrono>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "console.h"
#include "env.h"
#include "names.h"

namespace wexil {
namespace {

namespace xml = aws::xml;

const char kRegion[] = "us-east-1";

// Where AWS publishes the registrar's prices, per top-level domain.
const char kPricingUrl[] = "https://aws.amazon.com/route53/pricing/";

const char kNotAvailable[] =
    "\nUnfortunately that domain is not available to register.  Maybe it's still\n"
    "registering from the last time you ran wexil?  If so, try again in a few.\n"
    "If you own that domain through a different registrar, transfer it to\n"
    "route53.  Alternately, use both --skip-dns and --skip-domain to bypass\n"
    "this (you'll have to manage your own domain + dns setup then)\n"
    "(//TODO: implement those flags)";

// The credit line sent as the comment of every change batch.

const char kRoute53Namespace[] = "https://route53.amazonaws.com/doc/2013-04-01/";

constexpr int kAvailabilityRetries = 3;
constexpr int kRegistrationPolls = 60;
constexpr std::chrono::seconds kAvailabilityPause(1);
constexpr std::chrono::seconds kRegistrationPause(60);

std::unique_ptr<aws::Client> newClient(aws::Service service) {
  auto setup = aws::NewClient(service, std::string(kRegion));
  if (!setup.ok()) fatal(setup.error().Text());
  return std::move(setup).value();
}

Status asStatus(const aws::ServiceError& e) { return Status::Error(e.Text()); }

// An answer without a member that the tool needs is as unusable as a garbled one: the step
// fails with this text instead of going on without the value.
Status missingMember(const char* member) {
  return Status::Error(std::string("SerializationError: the answer has no ") + member);
}

// Reads one page's `path` below the answer's root; "" when missing.
std::string text(const pugi::xml_node& root, std::string_view path) {
  return xml::TextOr(root, path);
}

}  // namespace

std::unique_ptr<aws::Client> route53Service() { return newClient(aws::Service::kRoute53); }

std::unique_ptr<aws::Client> route53DomainsService() {
  return newClient(aws::Service::kRoute53Domains);
}

// ---- domain registration ----------------------------------------------------------------------

void ensureDomainRegistered(const configType& config, bool autoRegister) {
  // Requests carry the root in request form; the lines printed show it as written.
  const std::string root = getRootDomain(config.Domain);
  const std::string shown = shownRootDomain(config.Domain);
  log("Checking domain " + shown + " registration...");
  if (getDomainDetails(root)) {
    logln("Looks good!");
    return;
  }
  logln("\nNot registered in our Route53");
  if (!getDomainAvailability(root)) fatal(kNotAvailable);
  logln(std::string("\nBut it *is* available to register.  For current prices, see the document "
                    "linked at:\n") +
        kPricingUrl + "\n\t\t\t\t");
  if (root.size() >= 4 && root.compare(root.size() - 4, 4, ".com") == 0) {
    logln("(As of April 2018, .com TLDs were $12/yr)");
  }
  if (!autoRegister && !confirm("Register that domain?")) return;
  registerDomain(root, config.DomainContact, shown);
}

std::optional<nlohmann::json> getDomainDetails(const std::string& domain) {
  auto client = route53DomainsService();
  auto out = client->CallJson("GetDomainDetail", {{"DomainName", domain}});
  if (out.ok()) return std::move(out).value();
  const std::string notHeld = "Domain " + domain + " not found in";
  if (out.error().Text().find(notHeld) != std::string::npos) return std::nullopt;
  dieOnError(asStatus(out.error()), "error loading domain: ");
  return std::nullopt;  // not reached
}

bool getDomainAvailability(const std::string& domain) {
  return getDomainAvailabilityWithRetries(domain, kAvailabilityRetries);
}

bool getDomainAvailabilityWithRetries(const std::string& domain, int retries) {
  auto client = route53DomainsService();
  auto out = client->CallJson("CheckDomainAvailability", {{"DomainName", domain}});
  if (!out.ok()) dieOnError(asStatus(out.error()), "error getting domain availability");
  const nlohmann::json& answer = out.value();
  if (!answer.is_object() || !answer.contains("Availability") ||
      !answer["Availability"].is_string()) {
    dieOnError(missingMember("Availability"), "error getting domain availability");
  }
  const std::string availability = answer["Availability"].get<std::string>();
  if (availability == "AVAILABLE") return true;
  if (availability == "PENDING" && retries >= 1) {
    GetEnv()->SleepFor(kAvailabilityPause);
    return getDomainAvailabilityWithRetries(domain, retries - 1);
  }
  return false;
}

nlohmann::json contactDetail(const contactDetailsType& c) {
  return {{"AddressLine1", c.Address1}, {"AddressLine2", c.Address2},
          {"City", c.City},             {"ContactType", c.ContactType},
          {"CountryCode", c.CountryCode}, {"Email", c.Email},
          {"FirstName", c.FirstName},   {"LastName", c.LastName},
          {"PhoneNumber", c.PhoneNumber}, {"State", c.State},
          {"ZipCode", c.ZipCode}};
}

namespace {

// A text member of a JSON answer; "" when missing or not a text.
std::string jsonText(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return "";
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void registerDomain(const std::string& domain, const contactDetailsType& contactDetails,
                    const std::string& shownAs) {
  logf("Registering %v...", shownAs.empty() ? domain : shownAs);
  const nlohmann::json contact = contactDetail(contactDetails);
  auto client = route53DomainsService();
  auto reg = client->CallJson("RegisterDomain", {{"DomainName", domain},
                                                 {"DurationInYears", 1},
                                                 {"AutoRenew", false},
                                                 {"AdminContact", contact},
                                                 {"RegistrantContact", contact},
                                                 {"TechContact", contact}});
  if (!reg.ok()) dieOnError(asStatus(reg.error()), "Failed to register domain");
  const std::string operationId = jsonText(reg.value(), "OperationId");
  if (operationId.empty()) dieOnError(missingMember("OperationId"), "Failed to register domain");
  for (int poll = 1; poll <= kRegistrationPolls; ++poll) {
    auto op = client->CallJson("GetOperationDetail", {{"OperationId", operationId}});
    if (!op.ok()) {
      dieOnError(asStatus(op.error()),
                 "Failed to get registration operation (but probably still registered the "
                 "domain)");
    }
    const std::string status = jsonText(op.value(), "Status");
    if (status == "SUCCESSFUL") {
      logln(" done");
      return;
    }
    if (status == "FAILED") {
      logln("Domain registration failed");
      exitWith(1);
    }
    GetEnv()->SleepFor(kRegistrationPause);
  }
  logln("\nTimed out waiting for registration to finish.  It may yet succeed - check your aws "
        "console.");
}

// ---- hosted zones and records -----------------------------------------------------------------

bool dnsNameMatches(std::string_view held, std::string_view answered) {
  if (!held.empty() && held.back() == '.') return held == answered;
  return answered.size() == held.size() + 1 && answered.back() == '.' &&
         answered.substr(0, held.size()) == held;
}

std::string getHostedZone(const std::string& domain) {
  const std::string root = getRootDomain(domain);
  auto client = route53Service();
  std::string zoneId;
  // Every page is read; a later match replaces an earlier one, across pages too.
  aws::Request req;
  req.operation = "ListHostedZones";
  for (;;) {
    auto out = client->Call(req);
    if (!out.ok()) dieOnError(asStatus(out.error()), "Failed to list hosted zones");
    const pugi::xml_node answer = out.value().Root();
    if (!xml::Child(answer, "HostedZones")) {
      dieOnError(missingMember("HostedZones"), "Failed to list hosted zones");
    }
    for (const pugi::xml_node& zone : xml::FindAll(answer, "HostedZones/HostedZone")) {
      if (dnsNameMatches(root, text(zone, "Name"))) zoneId = text(zone, "Id");
    }
    const std::string next = text(answer, "NextMarker");
    const auto sent = req.members.find("Marker");
    if (text(answer, "IsTruncated") != "true" || next.empty() ||
        (sent != req.members.end() && sent->second == next)) {
      break;
    }
    req.members["Marker"] = next;
  }
  if (zoneId.empty()) {
    logln("Couldn't find hosted zone for domain");
    exitWith(1);
  }
  return zoneId;
}

bool dnsRecordExists(const std::string& hostedZoneID, const std::string& domain,
                     const std::string& recordType) {
  auto client = route53Service();
  aws::Request req;
  req.operation = "ListResourceRecordSets";
  req.members = {{"HostedZoneId", hostedZoneID}};
  for (;;) {
    auto out = client->Call(req);
    if (!out.ok()) dieOnError(asStatus(out.error()), "Failed listing resource record sets");
    const pugi::xml_node answer = out.value().Root();
    if (!xml::Child(answer, "ResourceRecordSets")) {
      dieOnError(missingMember("ResourceRecordSets"), "Failed listing resource record sets");
    }
    for (const pugi::xml_node& rrs : xml::FindAll(answer, "ResourceRecordSets/ResourceRecordSet")) {
      if (dnsNameMatches(domain, text(rrs, "Name")) && text(rrs, "Type") == recordType) {
        return true;
      }
    }
    // The next page starts at the record that NextRecordName/Type/Identifier name.
    aws::Members next = {{"HostedZoneId", hostedZoneID}};
    for (const char* m : {"Name", "Type", "Identifier"}) {
      if (auto v = xml::Text(answer, std::string("NextRecord") + m)) {
        next[std::string("StartRecord") + m] = *v;
      }
    }
    if (text(answer, "IsTruncated") != "true" || !next.count("StartRecordName") ||
        next == req.members) {
      return false;
    }
    req.members = std::move(next);
  }
}

std::string changeBatchXml(const std::string& recordName, const std::string& recordType,
                           const std::optional<std::string>& recordValue,
                           const std::optional<aliasTargetType>& aliasTarget) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("ChangeResourceRecordSetsRequest");
  root.append_attribute("xmlns") = kRoute53Namespace;
  pugi::xml_node batch = root.append_child("ChangeBatch");
  batch.append_child("Comment").text() = kCreditLine;
  pugi::xml_node change = batch.append_child("Changes").append_child("Change");
  change.append_child("Action").text() = "CREATE";
  pugi::xml_node rrs = change.append_child("ResourceRecordSet");
  rrs.append_child("Name").text() = recordName.c_str();
  rrs.append_child("Type").text() = recordType.c_str();
  // Route 53's schema order: Name, Type, TTL, ResourceRecords, AliasTarget.
  if (!aliasTarget) rrs.append_child("TTL").text() = "300";
  if (recordValue) {
    rrs.append_child("ResourceRecords").append_child("ResourceRecord").append_child("Value").text() =
        recordValue->c_str();
  }
  if (aliasTarget) {
    pugi::xml_node alias = rrs.append_child("AliasTarget");
    alias.append_child("HostedZoneId").text() = aliasTarget->HostedZoneId.c_str();
    alias.append_child("DNSName").text() = aliasTarget->DNSName.c_str();
    alias.append_child("EvaluateTargetHealth").text() =
        aliasTarget->EvaluateTargetHealth ? "true" : "false";
  }
  return xml::Serialize(doc);
}

void createDNSRecord(const std::string& domain, const std::string& recordName,
                     const std::string& recordType, const std::optional<std::string>& recordValue,
                     const std::optional<aliasTargetType>& aliasTarget) {
  auto client = route53Service();
  aws::Request req;
  req.operation = "ChangeResourceRecordSets";
  req.members = {{"HostedZoneId", getHostedZone(domain)}};
  req.body = aws::Body::FromString(changeBatchXml(recordName, recordType, recordValue, aliasTarget));
  auto out = client->Call(req);
  if (!out.ok()) {
    printOut("code= " + out.error().code + "\n");
    dieOnError(asStatus(out.error()), "Failed to create dns record");
  }
}

void createAliasRecord(const std::string& hostedZoneDomain, const std::string& recordName,
                       const std::string& cloudfrontDomain) {
  aliasTargetType target;
  target.DNSName = cloudfrontDomain;
  target.EvaluateTargetHealth = false;
  target.HostedZoneId = kCloudFrontHostedZoneId;
  createDNSRecord(hostedZoneDomain, recordName, "A", std::nullopt, target);
}

void ensureDomainPointingToCloudfront(const std::string& cloudfrontDomain,
                                      const std::string& domain) {
  const std::string mainDomain = requestDomain(domain);
  const std::string zoneId = getHostedZone(mainDomain);
  if (dnsRecordExists(zoneId, mainDomain, "A")) {
    logln("Domain has a (hopefully-correct) alias already configured");
    return;
  }
  logln("Creating A-record alias to domain");
  createAliasRecord(mainDomain, mainDomain, cloudfrontDomain);
}

}  // namespace wexil
