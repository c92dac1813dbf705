#include "aws/retry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "env.h"

namespace wexil::aws {
namespace {
constexpr std::time_t kYear2200 = 7258118400;
}  // namespace

bool IsThrottlingCode(const std::string& code) {
  static const char* const kCodes[] = {
      "Throttling",         "ThrottlingException",      "ThrottledException",
      "RequestThrottledException", "TooManyRequestsException", "RequestLimitExceeded",
      "BandwidthLimitExceeded", "RequestThrottled", "SlowDown", "PriorRequestNotComplete"};
  return std::find_if(std::begin(kCodes), std::end(kCodes),
                      [&](const char* c) { return code == c; }) != std::end(kCodes);
}

bool IsRetryable(const ServiceError& error, bool transport_retryable) {
  if (!error.status) return transport_retryable;
  if (IsThrottlingCode(error.code)) return true;
  static const char* const kTransient[] = {"RequestTimeout", "RequestTimeoutException",
                                           "InternalError"};
  for (const char* c : kTransient) {
    if (error.code == c) return true;
  }
  int s = *error.status;
  return s == 500 || s == 502 || s == 503 || s == 504;
}

bool IsClockSkewCode(const std::string& code) {
  static const char* const kCodes[] = {"RequestTimeTooSkewed", "RequestExpired",
                                       "InvalidSignatureException", "SignatureDoesNotMatch",
                                       "AuthFailure", "RequestInTheFuture"};
  for (const char* c : kCodes) {
    if (code == c) return true;
  }
  return false;
}

std::chrono::milliseconds RetryDelay(int attempt) {
  double cap = std::min(std::pow(2.0, attempt), 20.0);
  double seconds = GetEnv()->RandomUnit() * cap;
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

int MaxAttempts(const std::string& profile_value) {
  auto parse = [](const std::string& s) -> int {
    if (s.empty()) return 0;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || v <= 0 || v > 100) return 0;
    return static_cast<int>(v);
  };
  const char* env = std::getenv("AWS_MAX_ATTEMPTS");
  if (int v = parse(env ? env : "")) return v;
  if (int v = parse(profile_value)) return v;
  return kDefaultMaxAttempts;
}

bool RetryQuota::Acquire(bool timeout, int* cost) {
  std::lock_guard<std::mutex> lock(mu_);
  int c = timeout ? 10 : 5;
  if (tokens_ < c) return false;
  tokens_ -= c;
  *cost = c;
  return true;
}

void RetryQuota::Release(int cost) {
  std::lock_guard<std::mutex> lock(mu_);
  tokens_ = std::min(500, tokens_ + (cost > 0 ? cost : 1));
}

std::optional<std::chrono::seconds> ClockSkew(const std::string& date_header,
                                              std::chrono::system_clock::time_point local_now) {
  std::tm tm{};
  const char* end = strptime(date_header.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  std::time_t t = timegm(&tm);
  // system_clock holds time points up to about the year 2262: a date past 2200 (or before
  // 1970) is no usable clock reading.
  if (t < 0 || t > kYear2200) return std::nullopt;
  auto server = std::chrono::system_clock::from_time_t(t);
  auto diff = std::chrono::duration_cast<std::chrono::seconds>(server - local_now);
  if (std::chrono::abs(diff) <= std::chrono::minutes(4)) return std::nullopt;
  return diff;
}

}  // namespace wexil::aws
