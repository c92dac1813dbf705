// Inputs found by fuzzing SigV4 over the client's addressing (fuzz/sigv4_fuzz.cc).
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "aws/endpoints.h"

namespace wexil::aws {
namespace {

// A custom endpoint whose path holds a line break, a NUL, a space or another control character
// would put that byte into the request line and break the canonical request into extra lines;
// such a URL is not usable.
TEST(AwsEndpointsFuzzRegress, CustomEndpointPathWithControlBytesIsRefused) {
  const std::string kBad[] = {
      std::string("http://12ecaitn/ok\0\0\0\nhost:127 index", 36),
      "http://127.0.0.1:4566/base\r\nX-Injected: 1",
      "http://127.0.0.1:4566/a b",
      "https://example.com/p\x7f",
  };
  for (const std::string& url : kBad) {
    Outcome<Endpoint> ep = ResolveEndpoint(Service::kS3, "us-east-1", url);
    ASSERT_FALSE(ep.ok()) << "accepted: " << ep.value().base_path;
    EXPECT_EQ(ep.error().code, "InvalidEndpoint");
  }
  // An ordinary base path stays usable.
  Outcome<Endpoint> ok = ResolveEndpoint(Service::kS3, "us-east-1", "http://127.0.0.1:4566/base/");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok.value().base_path, "/base");
}

}  // namespace
}  // namespace wexil::aws
