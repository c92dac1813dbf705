#include "cloudfront.h"

#include <ctime>
#include <set>
#include <utility>

#include "aws/operations.h"
#include "aws/waiter.h"
#include "console.h"
#include "env.h"
#include "names.h"

namespace wexil {
namespace {

namespace xml = aws::xml;

const std::string kNamespace =
    std::string("http://cloudfront.amazonaws.com/doc/") + aws::kCloudFrontApiVersion + "/";

constexpr std::chrono::seconds kDeployPause(60);
constexpr int kDeployPolls = 25;
constexpr std::chrono::seconds kInvalidationPause(20);
constexpr int kInvalidationPolls = 30;

Status asStatus(const aws::ServiceError& e) { return Status::Error(e.Text()); }

// A small XML writer for the request bodies: elements in the order written, text escaped.
class XmlOut {
 public:
  XmlOut& open(const std::string& name) {
    s_ += "<" + name + ">";
    return *this;
  }
  XmlOut& close(const std::string& name) {
    s_ += "</" + name + ">";
    return *this;
  }
  XmlOut& leaf(const std::string& name, const std::string& text) {
    s_ += "<" + name + ">" + xml::Escape(text) + "</" + name + ">";
    return *this;
  }
  // <NAME><Quantity>n</Quantity><Items><ITEM>..</ITEM>...</Items></NAME>; no Items when empty.
  XmlOut& list(const std::string& name, const std::string& item,
               const std::vector<std::string>& items) {
    open(name).leaf("Quantity", std::to_string(items.size()));
    if (!items.empty()) {
      open("Items");
      for (const std::string& i : items) leaf(item, i);
      close("Items");
    }
    return close(name);
  }
  std::string document(const std::string& root) const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><" + root + " xmlns=\"" + kNamespace +
           "\">" + s_ + "</" + root + ">";
  }

 private:
  std::string s_;
};

}  // namespace

std::unique_ptr<aws::Client> cloudFrontService() {
  auto setup = aws::NewClient(aws::Service::kCloudFront, std::nullopt);
  if (!setup.ok()) fatal(setup.error().Text());
  return std::move(setup).value();
}

std::string callerReference(std::chrono::system_clock::time_point t) {
  static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s, %02d-%s-%02d %02d:%02d:%02d ", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], (tm.tm_year + 1900) % 100, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  std::string out = buf;
  if (tm.tm_zone && *tm.tm_zone) {
    out += tm.tm_zone;
  } else {
    long off = tm.tm_gmtoff / 60;
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, off / 60, off % 60);
    out += buf;
  }
  return out;
}

// ---- distribution -----------------------------------------------------------------------------

std::string ensureCloudFrontExists(const std::string& certificateArn, const std::string& s3Url,
                                   const std::string& s3Bucket, const std::string& domain) {
  const distributionMatchType found = getCloudfront(s3Url);
  if (found.domainName) return *found.domainName;
  logln("CloudFront distribution does not exist; creating");
  return createCloudFront(s3Url, s3Bucket, certificateArn, requestDomain(domain));
}

distributionMatchType getCloudfront(const std::string& s3Domain) {
  auto client = cloudFrontService();
  std::optional<std::string> marker;
  std::set<std::string> markersSeen;
  for (;;) {
    aws::Request req;
    req.operation = "ListDistributions";
    if (marker) req.members = {{"Marker", *marker}};
    auto out = client->Call(req);
    if (!out.ok()) dieOnError(asStatus(out.error()), "Failed getting distribution list");
    const pugi::xml_node list = out.value().Root();
    // An answer that cannot be read is no empty list: taken as one, it would have a second
    // distribution made for the same origin.
    const std::vector<pugi::xml_node> summaries = xml::FindAll(list, "Items/DistributionSummary");
    const std::string quantity = xml::TextOr(list, "Quantity");
    if (!list || xml::LocalName(list) != "DistributionList" ||
        (summaries.empty() && quantity != "0")) {
      dieOnError(Status::Error("SerializationError: the answer holds no readable distribution list"),
                 "Failed getting distribution list");
    }
    for (const pugi::xml_node& d : summaries) {
      for (const pugi::xml_node& o : xml::FindAll(d, "Origins/Items/Origin")) {
        if (xml::Text(o, "DomainName") == s3Domain) {
          return {xml::TextOr(d, "DomainName"), xml::TextOr(d, "Id")};
        }
      }
    }
    if (xml::TextOr(list, "IsTruncated") != "true") return {};
    // A truncated page names where the next one starts; a page that names no new place would
    // make the listing go round for ever.
    const std::string next = xml::TextOr(list, "NextMarker");
    if (next.empty() || !markersSeen.insert(next).second) {
      dieOnError(Status::Error("truncated distribution list without a new NextMarker"),
                 "Failed getting distribution list");
    }
    marker = next;
  }
}

std::string distributionConfigXml(const std::string& callerRef, const std::string& s3Domain,
                                   const std::string& bucketName, const std::string& certificateArn,
                                   const std::string& domain) {
  const std::string originID = "S3-" + bucketName;
  const std::vector<std::string> methods = {"GET", "HEAD"};
  XmlOut x;
  x.leaf("CallerReference", callerRef);
  x.list("Aliases", "CNAME", {domain});
  x.open("Origins").leaf("Quantity", "1").open("Items").open("Origin");
  x.leaf("Id", originID).leaf("DomainName", s3Domain);
  x.open("CustomOriginConfig")
      .leaf("HTTPPort", "80")
      .leaf("HTTPSPort", "443")
      .leaf("OriginProtocolPolicy", "http-only")
      .close("CustomOriginConfig");
  x.close("Origin").close("Items").close("Origins");
  x.open("DefaultCacheBehavior");
  x.leaf("TargetOriginId", originID);
  x.open("ForwardedValues")
      .leaf("QueryString", "false")
      .open("Cookies")
      .leaf("Forward", "none")
      .close("Cookies")
      .close("ForwardedValues");
  x.open("TrustedSigners").leaf("Enabled", "false").leaf("Quantity", "0").close("TrustedSigners");
  x.leaf("ViewerProtocolPolicy", "redirect-to-https");
  x.leaf("MinTTL", "0");
  x.open("AllowedMethods").leaf("Quantity", "2").open("Items");
  for (const std::string& m : methods) x.leaf("Method", m);
  x.close("Items");
  x.list("CachedMethods", "Method", methods);
  x.close("AllowedMethods");
  x.leaf("Compress", "true");
  x.close("DefaultCacheBehavior");
  x.list("CacheBehaviors", "CacheBehavior", {});
  x.list("CustomErrorResponses", "CustomErrorResponse", {});
  x.leaf("Comment", kCreditLine);
  x.leaf("PriceClass", "PriceClass_All");
  x.leaf("Enabled", "true");
  x.open("ViewerCertificate")
      .leaf("ACMCertificateArn", certificateArn)
      .leaf("SSLSupportMethod", "sni-only")
      .leaf("MinimumProtocolVersion", "TLSv1")
      .close("ViewerCertificate");
  x.open("Restrictions")
      .open("GeoRestriction")
      .leaf("RestrictionType", "none")
      .leaf("Quantity", "0")
      .close("GeoRestriction")
      .close("Restrictions");
  return x.document("DistributionConfig");
}

std::string createCloudFront(const std::string& s3Domain, const std::string& bucketName,
                             const std::string& certificateArn, const std::string& domain) {
  auto client = cloudFrontService();
  aws::Request req;
  req.operation = "CreateDistribution";
  req.body = aws::Body::FromString(distributionConfigXml(
      callerReference(GetEnv()->Now()), s3Domain, bucketName, certificateArn, domain));
  auto out = client->Call(req);
  if (!out.ok()) {
    printOut("code= " + out.error().code + "\n");
    printOut(out.error().message + "\n");
    dieOnError(asStatus(out.error()), "Failed to create cloudfront distribution");
  }
  const std::string id = out.value().Text("Id");
  const std::string domainName = out.value().Text("DomainName");
  if (id.empty() || domainName.empty()) {
    // Nothing to wait for, and no name for the alias record.
    dieOnError(Status::Error("the answer names no Distribution Id or DomainName"),
               "Failed to create cloudfront distribution");
  }
  log("Waiting for distribution to finish (20-40 minutes)...");
  progressStartWait();
  aws::WaitUntilXml(
      [&]() {
        aws::Request poll;
        poll.operation = "GetDistribution";
        poll.members = {{"Id", id}};
        return client->Call(poll);
      },
      "Status", "Deployed", kDeployPause, kDeployPolls, progressSleep);
  progressEnd();
  logln(" done");
  return domainName;
}

// ---- invalidation -----------------------------------------------------------------------------

void invalidateCloudfront(const std::string& s3Domain,
                          const std::vector<std::string>& pathsToInvalidate) {
  (void)pathsToInvalidate;  // the whole cache goes, whatever was uploaded
  createCloudfrontInvalidation(s3Domain, {"/*"});
}

std::string invalidationBatchXml(const std::string& callerRef,
                                 const std::vector<std::string>& paths) {
  XmlOut x;
  x.list("Paths", "Path", paths);
  x.leaf("CallerReference", callerRef);
  return x.document("InvalidationBatch");
}

void createCloudfrontInvalidation(const std::string& s3Url,
                                  const std::vector<std::string>& paths) {
  const std::optional<std::string> distributionID = getCloudfront(s3Url).id;
  auto client = cloudFrontService();
  const std::string callerRef = callerReference(GetEnv()->Now());
  log("Invalidating cache...");
  aws::Request req;
  req.operation = "CreateInvalidation";
  // Without a distribution the member stays unset, and the client refuses the request.
  if (distributionID) req.members = {{"DistributionId", *distributionID}};
  req.body = aws::Body::FromString(invalidationBatchXml(callerRef, paths));
  auto out = client->Call(req);
  if (!out.ok()) dieOnError(asStatus(out.error()), "Failed to create Invalidation");
  const std::string invalidationID = out.value().Text("Id");
  if (invalidationID.empty()) {
    dieOnError(Status::Error("the answer names no Invalidation Id"), "Failed to create Invalidation");
  }
  log("waiting (5-10 minutes)...");
  progressStartWait();
  aws::WaitUntilXml(
      [&]() {
        aws::Request poll;
        poll.operation = "GetInvalidation";
        poll.members = {{"DistributionId", distributionID.value_or("")}, {"Id", invalidationID}};
        return client->Call(poll);
      },
      "Status", "Completed", kInvalidationPause, kInvalidationPolls, progressSleep);
  progressEnd();
  logln(" done");
}

}  // namespace wexil
