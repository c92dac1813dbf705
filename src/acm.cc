#include "acm.h"

#include "console.h"

namespace wexil {

std::string ensureACMCertificate(const std::string& domain) {
  (void)domain;
  fatal("Certificates are not available yet");
}

}  // namespace wexil
