#include "aws/uploader.h"

#include <gtest/gtest.h>

namespace wexil::aws {
namespace {

TEST(AwsUploaderTest, PartSize) {
  const int64_t p = kDefaultPartSize;
  struct Case {
    int64_t size, want;
  };
  std::vector<Case> cases = {
      {p + 1, p},
      {p * 9999, p},
      {p * 9999 + 1, (p * 9999 + 1) / 10000 + 1},  // would need 10,000 parts
      {p * 10000, p * 10000 / 10000 + 1},
      {p * 20000, p * 2 + 1},
  };
  for (const Case& c : cases) {
    int64_t got = PartSizeFor(c.size, p, kMaxUploadParts);
    EXPECT_EQ(got, c.want) << c.size;
    EXPECT_LE((c.size + got - 1) / got, kMaxUploadParts) << c.size;
  }
}

}  // namespace
}  // namespace wexil::aws
