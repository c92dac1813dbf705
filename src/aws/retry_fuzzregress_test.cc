// Inputs found by fuzzing the answer readers of the client layer (fuzz/aws_*_fuzz.cc) that
// concern time stamps: the Date header of a clock-skew answer and credential_process's
// Expiration. A time stamp beyond what a system_clock time point holds (about the year 2262)
// must not overflow; it is treated as unusable.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "aws/credentials.h"
#include "aws/retry.h"

namespace wexil::aws {
namespace {

TEST(RetryFuzzRegress, FarFutureDateHeaderIsNoSkew) {
  const auto now = std::chrono::system_clock::from_time_t(1797465600);  // 2026-12-17
  for (const char* date : {"Wed, 16 Dec 8374 23:40:05 GMT", "Fri, 31 Dec 9999 23:59:59 GMT",
                           "Sat, 01 Jan 2263 00:00:00 GMT", "Mon, 01 Jan 1000 00:00:00 GMT"}) {
    EXPECT_FALSE(ClockSkew(date, now).has_value()) << date;
  }
  // A date still within range gives the skew.
  EXPECT_EQ(ClockSkew("Thu, 17 Dec 2026 01:00:00 GMT", now), std::chrono::seconds(3600));
}

// The Expiration of credential_process's answer: a far-future date must not wrap into the past
// (which would make fresh credentials look expired, or expired ones fresh).
TEST(CredentialsFuzzRegress, FarFutureExpirationDoesNotWrap) {
  for (const char* exp : {"9999-12-31T23:59:59Z", "8374-12-16T23:40:05Z"}) {
    const std::string cmd = std::string("printf '{\"Version\": 1, \"AccessKeyId\": \"AKID\", "
                                        "\"SecretAccessKey\": \"s\", \"Expiration\": \"") +
                            exp + "\"}'";
    Outcome<ProvidedCredentials> out = RunCredentialProcess(cmd);
    if (!out.ok()) {
      // Refusing the date as unreadable is sound; wrapping it is not.
      EXPECT_EQ(out.error().code, "ProcessProviderParseError") << exp;
      continue;
    }
    ASSERT_TRUE(out.value().expiration.has_value()) << exp;
    EXPECT_GT(*out.value().expiration, std::chrono::system_clock::now()) << exp;
  }
}

}  // namespace
}  // namespace wexil::aws
