#include "cloudfront.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

namespace wexil {
namespace {

// Sets TZ for the lifetime of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(CallerReferenceTest, Rfc850InLocalTime) {
  using std::chrono::seconds;
  const auto t = std::chrono::system_clock::time_point(seconds(1700000000));  // 2023-11-14 22:13:20Z
  const auto jan = std::chrono::system_clock::time_point(seconds(946684799));  // 1999-12-31 23:59:59Z
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point when;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"UTC", t, "Tuesday, 14-Nov-23 22:13:20 UTC"},
           {"America/New_York", t, "Tuesday, 14-Nov-23 17:13:20 EST"},
           {"Asia/Kolkata", t, "Wednesday, 15-Nov-23 03:43:20 IST"},
           // A zone known only by its offset.
           {"<+0530>-5:30", t, "Wednesday, 15-Nov-23 03:43:20 +0530"},
           {"UTC", jan, "Friday, 31-Dec-99 23:59:59 UTC"},
           {"Europe/Berlin", jan, "Saturday, 01-Jan-00 00:59:59 CET"},
       }) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(callerReference(c.when), c.expected) << c.tz;
  }
}

TEST(CallerReferenceTest, ChangesOncePerSecond) {
  ScopedTz tz("UTC");
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(callerReference(t), callerReference(t + std::chrono::milliseconds(999)));
  EXPECT_NE(callerReference(t), callerReference(t + std::chrono::seconds(1)));
}

// Every leaf of a document as "Path/To/Leaf=text", in document order.
void Leaves(const pugi::xml_node& node, const std::string& prefix, std::vector<std::string>* out) {
  bool hasElement = false;
  for (pugi::xml_node c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    hasElement = true;
    Leaves(c, prefix.empty() ? c.name() : prefix + "/" + c.name(), out);
  }
  if (!hasElement) out->push_back(prefix + "=" + node.child_value());
}

std::vector<std::string> LeavesOf(const std::string& doc, std::string* rootName,
                                  std::string* ns) {
  pugi::xml_document d;
  EXPECT_TRUE(d.load_string(doc.c_str())) << doc;
  *rootName = d.document_element().name();
  *ns = d.document_element().attribute("xmlns").value();
  std::vector<std::string> out;
  Leaves(d.document_element(), "", &out);
  return out;
}

TEST(DistributionConfigTest, CarriesExactlyTheConfiguredMembers) {
  std::string root, ns;
  const std::vector<std::string> leaves = LeavesOf(
      distributionConfigXml("Tuesday, 14-Nov-23 22:13:20 UTC",
                            "blog-bucket.s3-website-eu-west-1.amazonaws.com", "blog-bucket",
                            "arn:aws:acm:us-east-1:123456789012:certificate/abc",
                            "www.example.com"),
      &root, &ns);
  EXPECT_EQ(root, "DistributionConfig");
  EXPECT_EQ(ns, "http://cloudfront.amazonaws.com/doc/2017-10-30/");
  // In CloudFront's element order for this API version.
  const std::vector<std::string> expected = {
      "CallerReference=Tuesday, 14-Nov-23 22:13:20 UTC",
      "Aliases/Quantity=1",
      "Aliases/Items/CNAME=www.example.com",
      "Origins/Quantity=1",
      "Origins/Items/Origin/Id=S3-blog-bucket",
      "Origins/Items/Origin/DomainName=blog-bucket.s3-website-eu-west-1.amazonaws.com",
      "Origins/Items/Origin/CustomOriginConfig/HTTPPort=80",
      "Origins/Items/Origin/CustomOriginConfig/HTTPSPort=443",
      "Origins/Items/Origin/CustomOriginConfig/OriginProtocolPolicy=http-only",
      "DefaultCacheBehavior/TargetOriginId=S3-blog-bucket",
      "DefaultCacheBehavior/ForwardedValues/QueryString=false",
      "DefaultCacheBehavior/ForwardedValues/Cookies/Forward=none",
      "DefaultCacheBehavior/TrustedSigners/Enabled=false",
      "DefaultCacheBehavior/TrustedSigners/Quantity=0",
      "DefaultCacheBehavior/ViewerProtocolPolicy=redirect-to-https",
      "DefaultCacheBehavior/MinTTL=0",
      "DefaultCacheBehavior/AllowedMethods/Quantity=2",
      "DefaultCacheBehavior/AllowedMethods/Items/Method=GET",
      "DefaultCacheBehavior/AllowedMethods/Items/Method=HEAD",
      "DefaultCacheBehavior/AllowedMethods/CachedMethods/Quantity=2",
      "DefaultCacheBehavior/AllowedMethods/CachedMethods/Items/Method=GET",
      "DefaultCacheBehavior/AllowedMethods/CachedMethods/Items/Method=HEAD",
      "DefaultCacheBehavior/Compress=true",
      "CacheBehaviors/Quantity=0",
      "CustomErrorResponses/Quantity=0",
      "Comment=Created by wexil",
      "PriceClass=PriceClass_All",
      "Enabled=true",
      "ViewerCertificate/ACMCertificateArn=arn:aws:acm:us-east-1:123456789012:certificate/abc",
      "ViewerCertificate/SSLSupportMethod=sni-only",
      "ViewerCertificate/MinimumProtocolVersion=TLSv1",
      "Restrictions/GeoRestriction/RestrictionType=none",
      "Restrictions/GeoRestriction/Quantity=0",
  };
  EXPECT_EQ(leaves, expected);
}

TEST(DistributionConfigTest, TextIsEscaped) {
  const std::string doc = distributionConfigXml("r", "o", "b&<c>", "arn", "d\"'");
  std::string root, ns;
  const std::vector<std::string> leaves = LeavesOf(doc, &root, &ns);
  EXPECT_EQ(leaves[2], "Aliases/Items/CNAME=d\"'");
  EXPECT_EQ(leaves[4], "Origins/Items/Origin/Id=S3-b&<c>");
}

TEST(InvalidationBatchTest, PathsInOrderWithTheirNumber) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{
           {{"/*"}, {"Paths/Quantity=1", "Paths/Items/Path=/*", "CallerReference=ref"}},
           {{"/b", "/a b", "/ü"},
            {"Paths/Quantity=3", "Paths/Items/Path=/b", "Paths/Items/Path=/a b",
             "Paths/Items/Path=/ü", "CallerReference=ref"}},
           {{}, {"Paths/Quantity=0", "CallerReference=ref"}},
       }) {
    std::string root, ns;
    EXPECT_EQ(LeavesOf(invalidationBatchXml("ref", c.paths), &root, &ns), c.expected);
    EXPECT_EQ(root, "InvalidationBatch");
    EXPECT_EQ(ns, "http://cloudfront.amazonaws.com/doc/2017-10-30/");
  }
}

}  // namespace
}  // namespace wexil
