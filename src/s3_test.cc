#include "s3.h"

#include <gtest/gtest.h>

namespace wexil {
namespace {

TEST(CreateBucketConfigurationTest, LocationConstraintUnlessExactlyUsEast1) {
  struct Case {
    std::string region;
    std::string expected;
  };
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CreateBucketConfiguration "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>";
  const std::string tail = "</LocationConstraint></CreateBucketConfiguration>";
  for (const Case& c : std::vector<Case>{
           {"us-east-1", ""},
           {"us-west-1", head + "us-west-1" + tail},
           {"US-EAST-1", head + "US-EAST-1" + tail},
           {"us-east-1 ", head + "us-east-1 " + tail},
           {"a<b&c", head + "a&lt;b&amp;c" + tail},
       }) {
    EXPECT_EQ(createBucketConfigurationXml(c.region), c.expected) << "region [" << c.region << "]";
  }
}

}  // namespace
}  // namespace wexil
