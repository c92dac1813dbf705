// The names by which every cloud resource of a project is found again on every run, derived from
// the project settings. Nothing is stored between runs; these rules are the only link.
#ifndef WEXIL_NAMES_H_
#define WEXIL_NAMES_H_

#include <string>

#include "status.h"

namespace wexil {

// The credit line that the tool leaves on what it creates in AWS: the comment of every record
// change and of every distribution.
inline constexpr const char kCreditLine[] = "Created by wexil";

// The domain under which AWS publishes its regional service endpoints.
inline constexpr const char kAwsServiceDomain[] = "amazonaws.com";

// The project's bucket: `name` followed by "-bucket", unchanged otherwise.
std::string bucketName(const std::string& name);

// The host of the bucket's S3 static-website endpoint, in the dash form for every region:
// BUCKET.s3-website-REGION.amazonaws.com. It is also the origin by which the CloudFront
// distribution is found again.
std::string websiteEndpointHost(const std::string& bucket, const std::string& region);

// The last two dot-separated labels of `domain`, joined by "." (empty labels count). Defined only
// for a domain holding at least one "."; see checkDomain().
std::string getRootDomain(const std::string& domain);

// A domain without any "." has no root domain to register or to look up a hosted zone for. The
// error names the domain and says what to do.
Status checkDomain(const std::string& domain);

}  // namespace wexil

#endif  // WEXIL_NAMES_H_
