// Route 53 Domains (registration) and Route 53 (hosted zones, records, the site's alias).
#ifndef WEXIL_ROUTE53_H_
#define WEXIL_ROUTE53_H_

#include <string>

#include "config.h"

namespace wexil {

// Makes sure the account holds the root domain of config.Domain, registering it (after a prompt
// unless `autoRegister`) when it is missing and available.
void ensureDomainRegistered(const configType& config, bool autoRegister);

// Makes sure the root domain's hosted zone holds an A alias record named `mainDomain` that
// points at the distribution `cloudfrontDomain`.
void ensureDomainPointingToCloudfront(const std::string& cloudfrontDomain,
                                      const std::string& mainDomain);

}  // namespace wexil

#endif  // WEXIL_ROUTE53_H_
