// CloudFront: the distribution that serves the bucket's website endpoint, and cache
// invalidation.
#ifndef WEXIL_CLOUDFRONT_H_
#define WEXIL_CLOUDFRONT_H_

#include <string>
#include <vector>

namespace wexil {

// Finds the distribution whose origin is `s3Url`, or creates it with the certificate and the
// domain as alias and waits for it. Returns the distribution's domain name.
std::string ensureCloudFrontExists(const std::string& certificateArn, const std::string& s3Url,
                                   const std::string& s3Bucket, const std::string& domain);

// Invalidates the whole cache of the distribution whose origin is `s3Domain` and waits for it.
void invalidateCloudfront(const std::string& s3Domain,
                          const std::vector<std::string>& pathsToInvalidate);

}  // namespace wexil

#endif  // WEXIL_CLOUDFRONT_H_
