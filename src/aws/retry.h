// AWS's standard retry mode: which failures are retried, how long to wait before the next
// attempt, the retry quota, and the correction of a skewed clock.
#ifndef WEXIL_AWS_RETRY_H_
#define WEXIL_AWS_RETRY_H_

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "aws/error.h"

namespace wexil::aws {

inline constexpr int kDefaultMaxAttempts = 3;

// Throttling codes, transient codes and statuses 500/502/503/504; failures without an answer
// are retried when `transport_retryable`.
bool IsThrottlingCode(const std::string& code);
bool IsRetryable(const ServiceError& error, bool transport_retryable);
// The codes by which AWS refuses a request whose time is off.
bool IsClockSkewCode(const std::string& code);

// The pause before attempt number `attempt` + 1, counting the first attempt as 0:
// RandomUnit() x min(2^attempt, 20) seconds.
std::chrono::milliseconds RetryDelay(int attempt);

// The attempts allowed for one call: AWS_MAX_ATTEMPTS, else `profile_value`, else 3. Values
// that are not positive integers are ignored.
int MaxAttempts(const std::string& profile_value);

// The standard mode's retry quota, shared by a client and its forks: 500 tokens; a retry costs
// 5 (10 after a time-out), a success gives back what its retry cost, or 1.
class RetryQuota {
 public:
  // Takes the cost of a retry; false when the quota is used up.
  bool Acquire(bool timeout, int* cost);
  void Release(int cost);

 private:
  std::mutex mu_;
  int tokens_ = 500;
};

// The offset to add to the local clock, from an answer's Date header (RFC 1123), when it
// differs from `local_now` by more than 4 minutes; nullopt otherwise or when unparseable.
std::optional<std::chrono::seconds> ClockSkew(const std::string& date_header,
                                              std::chrono::system_clock::time_point local_now);

}  // namespace wexil::aws

#endif  // WEXIL_AWS_RETRY_H_
