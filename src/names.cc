#include "names.h"

namespace wexil {

std::string bucketName(const std::string& name) { return name + "-bucket"; }

std::string websiteEndpointHost(const std::string& bucket, const std::string& region) {
  return bucket + ".s3-website-" + region + "." + kAwsServiceDomain;
}

std::string getRootDomain(const std::string& domain) {
  size_t last = domain.rfind('.');
  if (last == std::string::npos) return domain;  // callers run checkDomain() first
  size_t prev = last == 0 ? std::string::npos : domain.rfind('.', last - 1);
  return prev == std::string::npos ? domain : domain.substr(prev + 1);
}

Status checkDomain(const std::string& domain) {
  if (domain.find('.') != std::string::npos) return Status::OK();
  return Status::Error("The domain \"" + domain +
                       "\" in wexil.yml has no \".\", so it has no root domain to register or to "
                       "find a hosted zone for.  Set domain to a full name such as example.com.");
}

}  // namespace wexil
