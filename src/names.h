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

// The host of the bucket's S3 static-website endpoint. AWS serves it in the dash form
// BUCKET.s3-website-REGION.amazonaws.com only in eight regions (us-east-1, us-west-1,
// us-west-2, eu-west-1, ap-southeast-1, ap-southeast-2, ap-northeast-1, sa-east-1), and in the
// dot form BUCKET.s3-website.REGION.amazonaws.com in
// every other region, later ones included. It is also the origin by which the CloudFront
// distribution is found again.
std::string websiteEndpointHost(const std::string& bucket, const std::string& region);

// A region of another AWS partition than the commercial one (China, GovCloud, the isolated
// regions, the European sovereign cloud) cannot hold a site: the certificate in us-east-1,
// CloudFront and Route 53 Domains do not serve it together with them. The error names the
// region and says why. Every other text passes (S3 judges it at the first request).
Status checkRegion(const std::string& region);

// A site's domain must be a valid host name that lies below a public suffix of the Public
// Suffix List (its ICANN section, read from the system's list): a name without a "." or one that
// is itself a public suffix (com, co.uk) has no root domain to register or to look up a hosted
// zone for. The error names the domain as written and says what to do.
Status checkDomain(const std::string& domain);

// The form of `domain` that every request and every comparison uses: lower case, with every
// non-ASCII label converted to its IDNA A-label (UTS #46, non-transitional), so that
// "WWW.Bücher.de" becomes "www.xn--bcher-kva.de". Defined for a domain that checkDomain()
// accepts; for any other it returns the domain with its ASCII letters lower-cased. Output meant
// for the user keeps the domain as written instead.
std::string requestDomain(const std::string& domain);

// The root domain of `domain`, in request form: its registrable domain, the public suffix with
// the one label in front of it ("www.example.co.uk" -> "example.co.uk"). This is the name that
// is registered and whose hosted zone holds the site's records. Defined for a domain that
// checkDomain() accepts; "" for any other.
std::string getRootDomain(const std::string& domain);

// The root domain as the user wrote it, for output: the same labels of `domain` as
// getRootDomain() picks, in their written letter case and script ("WWW.Example.com" ->
// "Example.com"). When the written labels cannot be lined up with the root's (a name written
// with ideographic full stops), the root in request form.
std::string shownRootDomain(const std::string& domain);

}  // namespace wexil

#endif  // WEXIL_NAMES_H_
