#include "cloudfront.h"

#include "console.h"

namespace wexil {

// First version so that the binary links; the distribution steps follow.
std::string ensureCloudFrontExists(const std::string& certificateArn, const std::string& s3Url,
                                   const std::string& s3Bucket, const std::string& domain) {
  (void)certificateArn;
  (void)s3Url;
  (void)s3Bucket;
  (void)domain;
  fatal("ensureCloudFrontExists: not implemented yet");
}

void invalidateCloudfront(const std::string& s3Domain,
                          const std::vector<std::string>& pathsToInvalidate) {
  (void)s3Domain;
  (void)pathsToInvalidate;
  fatal("invalidateCloudfront: not implemented yet");
}

}  // namespace wexil
