// The outside world that the tool waits on or reads the time from, as one seam. Every sleep and
// every clock read of the tool goes through the Env returned by GetEnv(), so tests replace it
// with a fake clock and never wait out a real pause.
#ifndef WEXIL_ENV_H_
#define WEXIL_ENV_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace wexil {

class Env {
 public:
  using Clock = std::chrono::system_clock;
  virtual ~Env() = default;

  // The current wall-clock time.
  virtual Clock::time_point Now() = 0;
  // Blocks the calling thread for `d`.
  virtual void SleepFor(std::chrono::milliseconds d) = 0;
  // A uniformly distributed number in [0, 1), for retry jitter. Safe to call from any thread.
  virtual double RandomUnit() = 0;

  // The real environment. The variable WEXIL_SLEEP_SCALE, when set to a non-negative number,
  // multiplies every pause (0 skips them): the end-to-end tests run the built binary with it so
  // that a poll loop of 60-second pauses finishes at once. The clock itself is never altered,
  // since signed requests must carry the true time.
  static Env* Default();
};

// The Env in use: Env::Default() unless a test installed another.
Env* GetEnv();
// Installs `env` (not owned) as the Env in use; nullptr restores the default.
void SetEnvForTesting(Env* env);

// A fake for tests: time stands still except when a sleep advances it, every sleep is recorded,
// and RandomUnit returns a fixed value.
class FakeEnv : public Env {
 public:
  explicit FakeEnv(Clock::time_point start = Clock::time_point(std::chrono::seconds(1700000000)))
      : now_(start) {}
  Clock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void SleepFor(std::chrono::milliseconds d) override {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(d);
    now_ += d;
  }
  double RandomUnit() override { return random_; }

  void Advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }
  void set_random(double r) { random_ = r; }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  Clock::time_point now_;
  std::vector<std::chrono::milliseconds> sleeps_;
  double random_ = 0.5;
};

// Installs a FakeEnv for the lifetime of the object.
class ScopedFakeEnv {
 public:
  ScopedFakeEnv() { SetEnvForTesting(&env_); }
  ~ScopedFakeEnv() { SetEnvForTesting(nullptr); }
  FakeEnv* operator->() { return &env_; }
  FakeEnv& env() { return env_; }

 private:
  FakeEnv env_;
};

}  // namespace wexil

#endif  // WEXIL_ENV_H_
