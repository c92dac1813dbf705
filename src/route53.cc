#include "route53.h"

#include "console.h"

namespace wexil {

void ensureDomainRegistered(const configType& config, bool autoRegister) {
  (void)config;
  (void)autoRegister;
  fatal("Domain registration is not available yet");
}

void ensureDomainPointingToCloudfront(const std::string& cloudfrontDomain,
                                      const std::string& mainDomain) {
  (void)cloudfrontDomain;
  (void)mainDomain;
  fatal("DNS records are not available yet");
}

}  // namespace wexil
