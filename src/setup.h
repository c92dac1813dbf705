// The setup sequence of a deploy: the five stages that make sure the site's infrastructure
// exists, in their fixed order.
#ifndef WEXIL_SETUP_H_
#define WEXIL_SETUP_H_

#include <string>

#include "config.h"

namespace wexil {

// Runs domain registration, certificate, website bucket, CDN distribution and alias record, one
// after another. Each stage returns normally or ends the process itself. A domain that is not a
// host name with a root domain (checkDomain()) ends the run with a message before the first
// stage. Each stage takes the domain as written and uses its request form (requestDomain()).
void runSetupSequence(const configType& config, bool autoRegister, const std::string& s3Bucket,
                      const std::string& s3Url);

}  // namespace wexil

#endif  // WEXIL_SETUP_H_
