#include "setup.h"

#include "acm.h"
#include "cloudfront.h"
#include "console.h"
#include "names.h"
#include "route53.h"
#include "s3.h"

namespace wexil {

void runSetupSequence(const configType& config, bool autoRegister, const std::string& s3Bucket,
                      const std::string& s3Url) {
  // Every stage needs the domain as a host name with a root domain (registration and the
  // hosted-zone look-ups); find out before any request.
  if (Status s = checkDomain(config.Domain); !s.ok()) fatal(s.message());

  ensureDomainRegistered(config, autoRegister);
  const std::string certArn = ensureACMCertificate(config.Domain);
  ensureS3BucketExists(s3Bucket, config.Region);
  const std::string cloudfrontDomain =
      ensureCloudFrontExists(certArn, s3Url, s3Bucket, config.Domain);
  ensureDomainPointingToCloudfront(cloudfrontDomain, config.Domain);
}

}  // namespace wexil
