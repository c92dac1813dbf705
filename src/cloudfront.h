// CloudFront: the distribution that serves the bucket's website endpoint, and cache
// invalidation.
#ifndef WEXIL_CLOUDFRONT_H_
#define WEXIL_CLOUDFRONT_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/client.h"

namespace wexil {

// A new CloudFront client (given no region: CloudFront has one global endpoint). A client that
// cannot be set up ends the process.
std::unique_ptr<aws::Client> cloudFrontService();

// Finds the distribution whose origin is `s3Url`, or creates it with the certificate and the
// domain (in request form, see requestDomain()) as alias and waits for it. Returns the
// distribution's domain name.
std::string ensureCloudFrontExists(const std::string& certificateArn, const std::string& s3Url,
                                   const std::string& s3Bucket, const std::string& domain);

// A distribution found by its origin.
struct distributionMatchType {
  std::optional<std::string> domainName;
  std::optional<std::string> id;
};

// The first distribution, in the order CloudFront lists them (every page, following the
// markers), that has an origin whose DomainName is exactly `s3Domain`; both members absent
// when none has. A failed listing ends the run with "Failed getting distribution list".
distributionMatchType getCloudfront(const std::string& s3Domain);

// Creates the distribution for the website endpoint `s3Domain` of `bucketName`, with
// `certificateArn` and `domain` as its only alias, waits (25 polls, 60 s apart) for it to be
// deployed and returns its domain name from the creation answer. A failed creation prints the
// "code=" line and the message, then ends the run.
std::string createCloudFront(const std::string& s3Domain, const std::string& bucketName,
                             const std::string& certificateArn, const std::string& domain);

// Invalidates the whole cache ("/*") of the distribution whose origin is `s3Domain` and waits
// for it. `pathsToInvalidate` is not consulted.
void invalidateCloudfront(const std::string& s3Domain,
                          const std::vector<std::string>& pathsToInvalidate);

// Invalidates `paths`, in their order, in the distribution whose origin is `s3Url` and waits
// (30 polls, 20 s apart) for it. Without such a distribution the request lacks its
// distribution id, is refused before sending, and the run ends with "Failed to create
// Invalidation".
void createCloudfrontInvalidation(const std::string& s3Url, const std::vector<std::string>& paths);

// The caller reference: `t` in local time in the RFC 850 form, e.g.
// "Monday, 02-Jan-06 15:04:05 MST" (a zone without abbreviation: "+0530").
std::string callerReference(std::chrono::system_clock::time_point t);

// The CreateDistribution body (a DistributionConfig document).
std::string distributionConfigXml(const std::string& callerRef, const std::string& s3Domain,
                                  const std::string& bucketName, const std::string& certificateArn,
                                  const std::string& domain);

// The CreateInvalidation body (an InvalidationBatch document).
std::string invalidationBatchXml(const std::string& callerRef,
                                 const std::vector<std::string>& paths);

}  // namespace wexil

#endif  // WEXIL_CLOUDFRONT_H_
