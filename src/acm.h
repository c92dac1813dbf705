// The site's TLS certificate from ACM and its DNS validation.
#ifndef WEXIL_ACM_H_
#define WEXIL_ACM_H_

#include <string>

namespace wexil {

// Finds or requests the certificate for `domain` and its wildcard, publishes its validation
// record and waits until ACM no longer reports the validation as pending. Returns its ARN.
std::string ensureACMCertificate(const std::string& domain);

}  // namespace wexil

#endif  // WEXIL_ACM_H_
