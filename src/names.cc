#include "names.h"

#include <idn2.h>
#include <libpsl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace wexil {
namespace {

// The regions whose website endpoint has the dash form; see websiteEndpointHost().
constexpr std::string_view kDashRegions[] = {
    "us-east-1",      "us-west-1",      "us-west-2",      "eu-west-1",
    "ap-southeast-1", "ap-southeast-2", "ap-northeast-1", "sa-east-1",
};

// How the regions of AWS's other partitions begin: China (cn-), GovCloud (us-gov-), the
// isolated regions (us-iso-, us-isob-, us-isof-, eu-isoe-) and the European sovereign cloud
// (eusc-).
constexpr std::string_view kOtherPartitionPrefixes[] = {"cn-",  "us-gov-",  "us-iso",
                                                        "eu-isoe-", "eusc-"};

constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 253;

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x80; });
}

std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::vector<std::string_view> labels(std::string_view name) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    out.push_back(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// The request form of `domain`, or an error that says why it is not a host name. The result
// is a host name by RFC 1123: labels of 1 to 63 letters, digits and hyphens, no hyphen at either
// end of a label, at most 253 characters, a last label that is not all digits; every "xn--"
// label a valid A-label.
Status toRequestForm(const std::string& domain, std::string* out) {
  std::string name;
  if (isAscii(domain)) {
    name = asciiLower(domain);
  } else {
    char* ascii = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, decltype(&std::free)> hold(ascii, &std::free);
    if (rc != IDN2_OK) {
      return Status::Error(std::string("it has no IDNA form (") + idn2_strerror(rc) + ")");
    }
    name = ascii;
  }
  if (name.size() > kMaxName) {
    return Status::Error("it is longer than " + std::to_string(kMaxName) + " characters");
  }
  const std::vector<std::string_view> parts = labels(name);
  for (std::string_view label : parts) {
    if (label.empty()) {
      return Status::Error("it has an empty label (a \".\" at its start or end, or two in a row)");
    }
    const std::string quoted = "\"" + std::string(label) + "\"";
    if (label.size() > kMaxLabel) {
      return Status::Error("its label " + quoted + " is longer than " +
                           std::to_string(kMaxLabel) + " characters");
    }
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
        return Status::Error("its label " + quoted +
                             " holds a character other than a letter, a digit or \"-\"");
      }
    }
    if (label.front() == '-' || label.back() == '-') {
      return Status::Error("its label " + quoted + " begins or ends with \"-\"");
    }
    if (label.substr(0, 4) == "xn--") {
      char* check = nullptr;
      int rc = idn2_to_ascii_8z(std::string(label).c_str(), &check,
                                IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
      std::free(check);
      if (rc != IDN2_OK) {
        return Status::Error("its label " + quoted + " is not a valid A-label (" +
                             idn2_strerror(rc) + ")");
      }
    }
  }
  if (std::all_of(parts.back().begin(), parts.back().end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    return Status::Error("its last label is all digits (an address is not a domain)");
  }
  *out = std::move(name);
  return Status::OK();
}

// The system's Public Suffix List, loaded once: libpsl picks the newer of the list that the
// system's publicsuffix package installs and the one built into the library. nullptr when
// neither is there.
const psl_ctx_t* publicSuffixes() {
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* p = psl_latest(nullptr);
    return p ? p : psl_builtin();
  }();
  return psl;
}

bool isPublicSuffix(const psl_ctx_t* psl, std::string_view name) {
  return psl_is_public_suffix2(psl, std::string(name).c_str(), PSL_TYPE_ICANN) != 0;
}

// The registrable domain of `name` (request form) by the list's ICANN section: the longest
// suffix that is a public suffix, with one label more. "" when `name` is itself a public suffix.
std::string registrableDomain(const psl_ctx_t* psl, const std::string& name) {
  size_t previous = std::string::npos;  // where the label in front of `at` starts
  size_t at = 0;
  for (;;) {
    if (isPublicSuffix(psl, std::string_view(name).substr(at))) {
      return previous == std::string::npos ? "" : name.substr(previous);
    }
    size_t dot = name.find('.', at);
    if (dot == std::string::npos) return "";  // not even the last label is a suffix
    previous = at;
    at = dot + 1;
  }
}

std::string quoted(const std::string& domain) { return "\"" + domain + "\""; }

}  // namespace

std::string bucketName(const std::string& name) { return name + "-bucket"; }

std::string websiteEndpointHost(const std::string& bucket, const std::string& region) {
  const bool dash = std::find(std::begin(kDashRegions), std::end(kDashRegions), region) !=
                    std::end(kDashRegions);
  return bucket + (dash ? ".s3-website-" : ".s3-website.") + region + "." + kAwsServiceDomain;
}

Status checkRegion(const std::string& region) {
  for (std::string_view prefix : kOtherPartitionPrefixes) {
    if (region.compare(0, prefix.size(), prefix) != 0) continue;
    return Status::Error(
        "The region \"" + region + "\" in wexil.yml is not in AWS's commercial partition.  " +
        "A site needs a certificate from ACM in us-east-1, a CloudFront distribution and a " +
        "Route 53 domain, which serve only buckets of that partition.  Set region to a " +
        "commercial region such as us-east-1 or eu-central-1.");
  }
  return Status::OK();
}

Status checkDomain(const std::string& domain) {
  if (domain.find('.') == std::string::npos && isAscii(domain)) {
    return Status::Error("The domain " + quoted(domain) +
                         " in wexil.yml has no \".\", so it has no root domain to register or "
                         "to find a hosted zone for.  Set domain to a full name such as "
                         "example.com.");
  }
  std::string name;
  if (Status s = toRequestForm(domain, &name); !s.ok()) {
    return Status::Error("The domain " + quoted(domain) + " in wexil.yml is not a valid host name: " +
                         s.message() + ".  Set domain to the site's name, such as "
                         "www.example.com.");
  }
  const psl_ctx_t* psl = publicSuffixes();
  if (!psl) {
    return Status::Error("The Public Suffix List could not be read, so the root domain of " +
                         quoted(domain) + " cannot be found.  Install Debian's publicsuffix "
                         "package.");
  }
  if (registrableDomain(psl, name).empty()) {
    return Status::Error("The domain " + quoted(domain) +
                         " in wexil.yml is a public suffix, under which anyone may register "
                         "names, so it has no root domain to register or to find a hosted zone "
                         "for.  Set domain to a name registered under it, such as example." +
                         name + ".");
  }
  return Status::OK();
}

std::string requestDomain(const std::string& domain) {
  std::string name;
  if (!toRequestForm(domain, &name).ok()) return asciiLower(domain);
  return name;
}

std::string getRootDomain(const std::string& domain) {
  std::string name;
  const psl_ctx_t* psl = publicSuffixes();
  if (!psl || !toRequestForm(domain, &name).ok()) return "";
  return registrableDomain(psl, name);
}

std::string shownRootDomain(const std::string& domain) {
  const std::string root = getRootDomain(domain);
  const size_t count = labels(root).size();
  const std::vector<std::string_view> written = labels(domain);
  if (root.empty() || written.size() != labels(requestDomain(domain)).size()) return root;
  std::string shown;
  for (size_t i = written.size() - count; i < written.size(); ++i) {
    if (!shown.empty()) shown += ".";
    shown += written[i];
  }
  return shown;
}

}  // namespace wexil
