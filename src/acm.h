// The site's TLS certificate from ACM and its DNS validation.
//
// Every operation makes its own client (region "us-east-1") and ends the process itself on a
// failure; none returns an error.
#ifndef WEXIL_ACM_H_
#define WEXIL_ACM_H_

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "aws/client.h"

namespace wexil {

std::unique_ptr<aws::Client> amcService();

// Finds or requests the certificate for `domain` and its wildcard, publishes its validation
// record and waits until ACM no longer reports the validation as pending. Returns its ARN. The
// progress line shows `domain` as given; every request and comparison uses its request form
// (requestDomain()), and so do the functions below, which take that form.
std::string ensureACMCertificate(const std::string& domain);

// The ARN of the first certificate listed for exactly `domain` (every page is read until one
// matches), or nullopt.
std::optional<std::string> getAcmCertificateARN(const std::string& domain);

// Requests a certificate for `domain` and "*." + `domain`, validated through DNS, runs setACMDNS
// on it and returns its ARN.
std::string createACMCertificate(const std::string& domain);

// The first entry of the certificate's DomainValidationOptions; nullopt when it has none.
std::optional<nlohmann::json> getCertificateValidation(const std::string& certificateARN);

// Waits for the certificate's validation entry to be filled in, publishes its validation record
// in the hosted zone of `domain` when it is pending, and waits (up to 180 polls) until ACM no
// longer reports it as pending. Returns after printing "Certificate validated"; ends the run on a
// failed validation, a time-out, or an entry that never gets what the validation needs.
void setACMDNS(const std::string& certificateARN, const std::string& domain);

}  // namespace wexil

#endif  // WEXIL_ACM_H_
