#include "aws/endpoints.h"

#include <gtest/gtest.h>

#include "aws/test_http_server.h"

namespace wexil::aws {
namespace {

TEST(AwsEndpointsTest, StandardHosts) {
  struct Case {
    Service service;
    std::string region;
    std::string host, signing_region;
  };
  std::vector<Case> cases = {
      {Service::kAcm, "us-east-1", "acm.us-east-1.amazonaws.com", "us-east-1"},
      {Service::kRoute53Domains, "us-east-1", "route53domains.us-east-1.amazonaws.com",
       "us-east-1"},
      {Service::kRoute53, "us-east-1", "route53.amazonaws.com", "us-east-1"},
      {Service::kCloudFront, "", "cloudfront.amazonaws.com", "us-east-1"},
      {Service::kCloudFront, "eu-west-1", "cloudfront.amazonaws.com", "us-east-1"},
      {Service::kS3, "eu-west-1", "s3.eu-west-1.amazonaws.com", "eu-west-1"},
      {Service::kS3, "us-east-1", "s3.us-east-1.amazonaws.com", "us-east-1"},
      {Service::kS3, "cn-north-1", "s3.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {Service::kSts, "ap-south-1", "sts.ap-south-1.amazonaws.com", "ap-south-1"},
  };
  for (const Case& c : cases) {
    auto ep = ResolveEndpoint(c.service, c.region, std::nullopt);
    ASSERT_TRUE(ep.ok()) << c.host;
    EXPECT_EQ(ep.value().scheme, "https");
    EXPECT_EQ(ep.value().host, c.host);
    EXPECT_EQ(ep.value().signing_region, c.signing_region) << c.host;
    EXPECT_FALSE(ep.value().custom);
  }
}

TEST(AwsEndpointsTest, RegionMustBeAHostLabel) {
  for (std::string ok : std::vector<std::string>{"us-east-1", "a", "x1", std::string(63, 'a')}) {
    EXPECT_TRUE(IsValidRegion(ok)) << ok;
  }
  for (std::string bad : std::vector<std::string>{"", "-us", "us-", "US-EAST-1", "us.east", "us/east", "a b",
                          "eu-west-1.evil.com", "x@y", std::string(64, 'a')}) {
    EXPECT_FALSE(IsValidRegion(bad)) << bad;
    auto ep = ResolveEndpoint(Service::kS3, bad, std::nullopt);
    EXPECT_FALSE(ep.ok()) << bad;
  }
  // Even with a custom endpoint: the region goes into the signature's scope.
  EXPECT_EQ(ResolveEndpoint(Service::kAcm, "x y", "http://127.0.0.1:1").code(), "InvalidRegion");
}

TEST(AwsEndpointsTest, S3Addressing) {
  Endpoint aws{"https", "s3.eu-west-1.amazonaws.com", "", "eu-west-1", false};
  Endpoint custom{"http", "127.0.0.1:4566", "/base", "eu-west-1", true};
  struct Case {
    const Endpoint* ep;
    std::string bucket, key, host, path;
  };
  std::vector<Case> cases = {
      {&aws, "blog-bucket", "css/site.css", "blog-bucket.s3.eu-west-1.amazonaws.com",
       "/css/site.css"},
      {&aws, "blog-bucket", "", "blog-bucket.s3.eu-west-1.amazonaws.com", "/"},
      {&aws, "blog-bucket", "a b/c+d%e/caf\xc3\xa9.txt", "blog-bucket.s3.eu-west-1.amazonaws.com",
       "/a%20b/c%2Bd%25e/caf%C3%A9.txt"},
      // Not DNS-compatible (or dotted over https): path style, the name one encoded segment.
      {&aws, "my.site.bucket", "k", "s3.eu-west-1.amazonaws.com", "/my.site.bucket/k"},
      {&aws, "Upper_Case", "k", "s3.eu-west-1.amazonaws.com", "/Upper_Case/k"},
      {&aws, "evil.com/x?y#", "k", "s3.eu-west-1.amazonaws.com", "/evil.com%2Fx%3Fy%23/k"},
      {&aws, "a@b:1", "k", "s3.eu-west-1.amazonaws.com", "/a%40b%3A1/k"},
      {&aws, "192.168.1.1", "k", "s3.eu-west-1.amazonaws.com", "/192.168.1.1/k"},
      {&aws, "ab", "k", "s3.eu-west-1.amazonaws.com", "/ab/k"},
      // A custom endpoint is always path style.
      {&custom, "blog-bucket", "index.html", "127.0.0.1:4566", "/base/blog-bucket/index.html"},
      {&custom, "", "", "127.0.0.1:4566", "/base/"},
  };
  for (const Case& c : cases) {
    S3Address a = AddressS3(*c.ep, c.bucket, c.key);
    EXPECT_EQ(a.host, c.host) << c.bucket;
    EXPECT_EQ(a.path, c.path) << c.bucket << " " << c.key;
  }
  EXPECT_TRUE(IsDnsCompatibleBucket("my.site.bucket", /*https=*/false));
  EXPECT_FALSE(IsDnsCompatibleBucket("a..b", false));
  EXPECT_FALSE(IsDnsCompatibleBucket("-ab", false));
}

TEST(AwsEndpointsTest, ConfiguredEndpoints) {
  testing::ScopedEnvVars env;
  testing::ClearAwsEnv(env);
  Profile profile;
  profile.values["endpoint_url"] = "https://profile.example:8443";
  EXPECT_EQ(CustomEndpointUrl(Service::kS3, profile).value_or(""), "https://profile.example:8443");
  env.Set("AWS_ENDPOINT_URL", "http://all.example");
  EXPECT_EQ(CustomEndpointUrl(Service::kS3, profile).value_or(""), "http://all.example");
  env.Set("AWS_ENDPOINT_URL_ROUTE_53_DOMAINS", "http://r53d.example");
  EXPECT_EQ(CustomEndpointUrl(Service::kRoute53Domains, profile).value_or(""),
            "http://r53d.example");
  EXPECT_EQ(CustomEndpointUrl(Service::kRoute53, profile).value_or(""), "http://all.example");
  env.Set("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true");
  EXPECT_FALSE(CustomEndpointUrl(Service::kS3, profile).has_value());

  auto ep = ResolveEndpoint(Service::kS3, "eu-west-1", "http://127.0.0.1:4566/prefix/");
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep.value().host, "127.0.0.1:4566");
  EXPECT_EQ(ep.value().base_path, "/prefix");
  EXPECT_TRUE(ep.value().custom);
  for (std::string bad : {"127.0.0.1:4566", "ftp://x", "http://a b", "http://h/p?q",
                          "http://user@host"}) {
    EXPECT_EQ(ResolveEndpoint(Service::kS3, "eu-west-1", bad).code(), "InvalidEndpoint") << bad;
  }
}

}  // namespace
}  // namespace wexil::aws
