// The resource waiter: polls one request at a fixed pause until a member of its answer holds an
// expected word, or until the polls are used up. The first poll goes out at once; a pause lies
// only between two polls; a failed poll never ends the wait early, it only uses up one poll.
// Every pause goes through `sleep` when one is given, else through GetEnv()->SleepFor.
#ifndef WEXIL_AWS_WAITER_H_
#define WEXIL_AWS_WAITER_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "aws/client.h"
#include "aws/error.h"
#include "env.h"

namespace wexil::aws {

using SleepFn = std::function<void(std::chrono::milliseconds)>;

// Returns true (reached) when a poll succeeded and `member` of its answer is exactly
// `expected`; false (not ready) when `max_polls` polls were made without that.
template <class T>
bool WaitUntil(const std::function<Outcome<T>()>& poll,
               const std::function<std::optional<std::string>(const T&)>& member,
               const std::string& expected, std::chrono::milliseconds pause, int max_polls,
               const SleepFn& sleep = nullptr) {
  for (int i = 1; i <= max_polls; ++i) {
    Outcome<T> out = poll();
    if (out.ok()) {
      std::optional<std::string> word = member(out.value());
      if (word && *word == expected) return true;
    }
    if (i == max_polls) break;
    if (sleep) {
      sleep(pause);
    } else {
      GetEnv()->SleepFor(pause);
    }
  }
  return false;
}

// The waiter for a REST-XML poll: `path` is a "/"-separated path of local names below the
// answer's root, e.g. "Distribution/Status".
bool WaitUntilXml(const std::function<Outcome<Response>()>& poll, std::string_view path,
                  const std::string& expected, std::chrono::milliseconds pause, int max_polls,
                  const SleepFn& sleep = nullptr);

}  // namespace wexil::aws

#endif  // WEXIL_AWS_WAITER_H_
