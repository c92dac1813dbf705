// Which host a request goes to and how it is signed. AWS's standard hosts, unless the
// environment (AWS_ENDPOINT_URL_<SERVICE>, then AWS_ENDPOINT_URL) or the profile's endpoint_url
// names another. Names from outside (a region, a bucket) never change the host or path beyond
// their place: a region must be a valid host label, a bucket goes into the host only when it is
// a DNS-compatible name, and otherwise both bucket and key are percent-encoded path segments.
#ifndef WEXIL_AWS_ENDPOINTS_H_
#define WEXIL_AWS_ENDPOINTS_H_

#include <optional>
#include <string>
#include <string_view>

#include "aws/error.h"
#include "aws/shared_config.h"

namespace wexil::aws {

enum class Service { kAcm, kCloudFront, kRoute53, kRoute53Domains, kS3, kSts };

// "ACM", "CloudFront", ... for messages.
std::string ServiceName(Service service);
// The SigV4 signing name: "acm", "cloudfront", "route53", "route53domains", "s3", "sts".
std::string SigningName(Service service);
// The suffix of the service's AWS_ENDPOINT_URL_<SUFFIX> variable: "ACM", "CLOUDFRONT",
// "ROUTE_53", "ROUTE_53_DOMAINS", "S3", "STS".
std::string EndpointEnvSuffix(Service service);

struct Endpoint {
  std::string scheme;  // "https" or "http"
  std::string host;    // host[:port]
  std::string base_path;  // path prefix of a custom endpoint, without a trailing "/"; usually ""
  std::string signing_region;
  bool custom = false;  // from AWS_ENDPOINT_URL* or endpoint_url
};

// A valid host label: [a-z0-9-], 1 to 63 characters, neither starting nor ending with "-".
bool IsValidRegion(std::string_view region);
// S3 virtual-hosted addressing is possible: 3-63 characters of [a-z0-9.-], starting and ending
// with a letter or digit, no "..", not an IPv4 address, and (over https) no ".".
bool IsDnsCompatibleBucket(std::string_view bucket, bool https);

// The endpoint for `service` in `region` (empty for CloudFront, which has one global endpoint).
// `custom_url` is the configured endpoint, if any (see CustomEndpointUrl). Fails with code
// "InvalidRegion" when the region is needed and not a valid host label, or "InvalidEndpoint"
// when the custom URL cannot be used.
Outcome<Endpoint> ResolveEndpoint(Service service, const std::string& region,
                                  const std::optional<std::string>& custom_url);

// The configured endpoint URL for `service`: AWS_ENDPOINT_URL_<SUFFIX>, else AWS_ENDPOINT_URL,
// else the profile's endpoint_url; nullopt for AWS's own. AWS_IGNORE_CONFIGURED_ENDPOINT_URLS
// set to "true" ignores them all.
std::optional<std::string> CustomEndpointUrl(Service service, const Profile& profile);

// The URL path and host of an S3 request for `bucket` and `key` (either may be empty).
// Virtual-hosted for DNS-compatible names on AWS's hosts, path style otherwise and always for a
// custom endpoint. `key` keeps its "/" separators; every other byte outside the unreserved set
// is percent-encoded. Returns host and path (base_path included).
struct S3Address {
  std::string host;
  std::string path;
};
S3Address AddressS3(const Endpoint& endpoint, const std::string& bucket, const std::string& key);

}  // namespace wexil::aws

#endif  // WEXIL_AWS_ENDPOINTS_H_
