#include "acm.h"

#include <chrono>
#include <utility>

#include "console.h"
#include "env.h"
#include "names.h"
#include "route53.h"

namespace wexil {
namespace {

using nlohmann::json;

const char kPending[] = "PENDING_VALIDATION";

constexpr int kEntryReads = 5;
constexpr std::chrono::seconds kEntryPause(5);
constexpr std::chrono::seconds kFirstPollPause(5);
constexpr int kValidationPolls = 180;
constexpr std::chrono::seconds kValidationPause(60);

Status asStatus(const aws::ServiceError& e) { return Status::Error(e.Text()); }

// An answer without a member that the tool needs is as unusable as a garbled one.
Status missingMember(const char* member) {
  return Status::Error(std::string("SerializationError: the answer has no ") + member);
}

// The text member `key` of `doc`; nullopt when missing or not a text.
std::optional<std::string> textMember(const json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct ValidationRecord {
  std::string Name, Type, Value;
};

// The entry's ResourceRecord, when it has all three of Name, Type and Value.
std::optional<ValidationRecord> resourceRecord(const json& entry) {
  if (!entry.is_object() || !entry.contains("ResourceRecord")) return std::nullopt;
  const json& rr = entry["ResourceRecord"];
  auto name = textMember(rr, "Name");
  auto type = textMember(rr, "Type");
  auto value = textMember(rr, "Value");
  if (!name || !type || !value) return std::nullopt;
  return ValidationRecord{*name, *type, *value};
}

// ACM fills in a new certificate's validation entry a few seconds after the request: first the
// status, then (while it is pending) the DNS record that proves control of the domain. The entry
// is complete once both are there.
bool filledIn(const std::optional<json>& entry) {
  if (!entry) return false;
  auto status = textMember(*entry, "ValidationStatus");
  if (!status) return false;
  return *status != kPending || resourceRecord(*entry).has_value();
}

}  // namespace

std::unique_ptr<aws::Client> amcService() {
  auto setup = aws::NewClient(aws::Service::kAcm, std::string("us-east-1"));
  if (!setup.ok()) fatal(setup.error().Text());
  return std::move(setup).value();
}

std::string ensureACMCertificate(const std::string& shown) {
  logf("Checking ACM cert for %v...", shown);
  const std::string domain = requestDomain(shown);
  std::string arn;
  if (auto found = getAcmCertificateARN(domain)) {
    arn = *found;
    log("already exists; ensuring it's validated...");
    setACMDNS(arn, domain);
  } else {
    log("doesn't exist; creating...");
    arn = createACMCertificate(domain);
  }
  logln(" done");
  return arn;
}

std::optional<std::string> getAcmCertificateARN(const std::string& domain) {
  auto client = amcService();
  json input = json::object();
  for (;;) {
    auto out = client->CallJson("ListCertificates", input);
    if (!out.ok()) dieOnError(asStatus(out.error()), "Failed to load acm certificates");
    const json& answer = out.value();
    if (!answer.is_object() || !answer.contains("CertificateSummaryList") ||
        !answer["CertificateSummaryList"].is_array()) {
      dieOnError(missingMember("CertificateSummaryList"), "Failed to load acm certificates");
    }
    for (const json& summary : answer["CertificateSummaryList"]) {
      if (textMember(summary, "DomainName") == domain) {
        if (auto arn = textMember(summary, "CertificateArn")) return arn;
      }
    }
    // A later page is asked for only while no certificate has matched.
    auto next = textMember(answer, "NextToken");
    if (!next || next->empty() || textMember(input, "NextToken") == next) return std::nullopt;
    input["NextToken"] = *next;
  }
}

std::string createACMCertificate(const std::string& domain) {
  auto client = amcService();
  auto out = client->CallJson("RequestCertificate",
                              {{"DomainName", domain},
                               {"SubjectAlternativeNames", json::array({"*." + domain})},
                               {"ValidationMethod", "DNS"}});
  if (!out.ok()) dieOnError(asStatus(out.error()), "Failed to request ACM certificate");
  const std::string arn = textMember(out.value(), "CertificateArn").value_or("");
  if (arn.empty()) dieOnError(missingMember("CertificateArn"), "Failed to request ACM certificate");
  setACMDNS(arn, domain);
  return arn;
}

std::optional<json> getCertificateValidation(const std::string& certificateARN) {
  auto client = amcService();
  auto out = client->CallJson("DescribeCertificate", {{"CertificateArn", certificateARN}});
  if (!out.ok()) dieOnError(asStatus(out.error()), "Failed to describe ACM certificate");
  const json& answer = out.value();
  if (!answer.is_object() || !answer.contains("Certificate") || !answer["Certificate"].is_object()) {
    dieOnError(missingMember("Certificate"), "Failed to describe ACM certificate");
  }
  const json& cert = answer["Certificate"];
  if (!cert.contains("DomainValidationOptions")) return std::nullopt;
  const json& options = cert["DomainValidationOptions"];
  if (!options.is_array() || options.empty() || !options[0].is_object()) return std::nullopt;
  return options[0];
}

void setACMDNS(const std::string& certificateARN, const std::string& domain) {
  for (int read = 1; read <= kEntryReads; ++read) {
    if (filledIn(getCertificateValidation(certificateARN))) break;
    GetEnv()->SleepFor(kEntryPause);
  }
  const std::optional<json> entry = getCertificateValidation(certificateARN);
  if (!entry) fatal("Err!  ACM lists no domain validation for certificate " + certificateARN);
  const std::optional<std::string> status = textMember(*entry, "ValidationStatus");
  if (!status) {
    fatal("Err!  ACM has not reported the validation status of certificate " + certificateARN +
          " yet; run wexil again in a few minutes");
  }

  if (*status == kPending) {
    const std::optional<ValidationRecord> record = resourceRecord(*entry);
    if (!record) {
      fatal("Err!  ACM has not given the validation DNS record of certificate " + certificateARN +
            " yet; run wexil again in a few minutes");
    }
    log("not yet valid; creating validation dns records...");
    const std::string zoneId = getHostedZone(domain);
    if (!dnsRecordExists(zoneId, record->Name, record->Type)) {
      createDNSRecord(domain, record->Name, record->Type, record->Value, std::nullopt);
    }
    log("waiting for validation (takes up to a few hours - feel free to ctrl-c and restart wexil "
        "later)...");
    progressStartWait();
    progressSleep(kFirstPollPause);
    for (int poll = 1; poll <= kValidationPolls; ++poll) {
      const std::optional<json> now = getCertificateValidation(certificateARN);
      if (!now || textMember(*now, "ValidationStatus") != kPending) {
        // The status moved on: a fresh pass reports whatever it is now.
        progressEnd();
        setACMDNS(certificateARN, domain);
        return;
      }
      if (poll == kValidationPolls) {
        progressEnd();
        logln("\nTimed out waiting for ACM certificate to validate.");
        exitWith(1);
      }
      progressSleep(kValidationPause);
    }
    progressEnd();
    return;
  }
  if (*status == "FAILED") {
    logln("Err!  Cert validation failed!");
    exitWith(1);
  }
  log("Certificate validated");
}

}  // namespace wexil
