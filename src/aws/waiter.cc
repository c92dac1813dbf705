#include "aws/waiter.h"

namespace wexil::aws {

bool WaitUntilXml(const std::function<Outcome<Response>()>& poll, std::string_view path,
                  const std::string& expected, std::chrono::milliseconds pause, int max_polls,
                  const SleepFn& sleep) {
  const std::string p(path);
  return WaitUntil<Response>(
      poll, [&p](const Response& r) { return xml::Text(r.Root(), p); }, expected, pause,
      max_polls, sleep);
}

}  // namespace wexil::aws
