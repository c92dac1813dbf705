#include "process_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "aws/client.h"
#include "console.h"
#include "aws/uploader.h"

namespace wexil {
namespace {

int wakeFds[2] = {-1, -1};
std::mutex regionMu;
std::string* interruptRegion = nullptr;

// Only async-signal-safe work here: hand the signal number to the watcher thread.
void onInterrupt(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(wakeFds[1], &b, 1);
  (void)n;
  errno = saved;
}

void watchInterrupts() {
  unsigned char sig = 0;
  for (;;) {
    const ssize_t n = ::read(wakeFds[0], &sig, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  // Multipart uploads whose start is still unanswered are waited for (briefly), so that the
  // uploads they start are aborted as well.
  if (!aws::CloseUploadsForInterrupt(std::chrono::seconds(10)).empty()) {
    std::string region;
    {
      std::lock_guard<std::mutex> lock(regionMu);
      region = *interruptRegion;
    }
    auto client = aws::NewClient(aws::Service::kS3, region);
    if (client.ok()) aws::AbortInFlightUploads(*client.value());
  }
  progressEnd();  // the shell's prompt comes next: no progress line left behind
  ::signal(sig, SIG_DFL);
  ::kill(::getpid(), sig);
}

}  // namespace

void disableCoreDumps() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void ignoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

void abortUploadsOnInterrupt(const std::string& region) {
  {
    std::lock_guard<std::mutex> lock(regionMu);
    if (interruptRegion != nullptr) {
      *interruptRegion = region;
      return;
    }
    interruptRegion = new std::string(region);
  }
  if (::pipe2(wakeFds, O_CLOEXEC) != 0) return;  // no watcher: signals keep their default
  std::thread(watchInterrupts).detach();
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace wexil
