#include "names.h"

#include <gtest/gtest.h>

namespace wexil {
namespace {

TEST(NamesTest, BucketAndWebsiteHost) {
  EXPECT_EQ(bucketName("blog"), "blog-bucket");
  EXPECT_EQ(bucketName("My Blog"), "My Blog-bucket");
  EXPECT_EQ(websiteEndpointHost("blog-bucket", "us-east-1"),
            "blog-bucket.s3-website-us-east-1.amazonaws.com");
  EXPECT_EQ(websiteEndpointHost("b", "eu-central-1"), "b.s3-website-eu-central-1.amazonaws.com");
}

TEST(NamesTest, RootDomain) {
  struct Case {
    std::string domain, root;
  } cases[] = {
      {"example.com", "example.com"},   {"www.example.com", "example.com"},
      {"a.b.c.example.org", "example.org"}, {"shop.example.co.uk", "co.uk"},
      {"example.com.", "com."},         {"a..b", ".b"},
      {".com", ".com"},                 {"a.", "a."},
  };
  for (const auto& c : cases) EXPECT_EQ(getRootDomain(c.domain), c.root) << c.domain;
}

TEST(NamesTest, DomainWithoutDot) {
  EXPECT_TRUE(checkDomain("a.com").ok());
  EXPECT_TRUE(checkDomain(".").ok());
  for (std::string d : {"", "localhost"}) {
    Status s = checkDomain(d);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find("\"" + d + "\""), std::string::npos) << s.message();
  }
}

}  // namespace
}  // namespace wexil
