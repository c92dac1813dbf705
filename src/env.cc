#include "env.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

namespace wexil {
namespace {

class RealEnv : public Env {
 public:
  RealEnv() {
    if (const char* s = std::getenv("WEXIL_SLEEP_SCALE")) {
      char* end = nullptr;
      double v = std::strtod(s, &end);
      if (end != s && *end == '\0' && v >= 0) scale_ = v;
    }
  }
  Clock::time_point Now() override { return Clock::now(); }
  void SleepFor(std::chrono::milliseconds d) override {
    auto scaled = std::chrono::duration<double, std::milli>(d.count() * scale_);
    if (scaled.count() > 0) std::this_thread::sleep_for(scaled);
  }
  double RandomUnit() override {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  }

 private:
  double scale_ = 1.0;
};

std::atomic<Env*> g_test_env{nullptr};

}  // namespace

Env* Env::Default() {
  static RealEnv* env = new RealEnv;
  return env;
}

Env* GetEnv() {
  Env* e = g_test_env.load(std::memory_order_acquire);
  return e ? e : Env::Default();
}

void SetEnvForTesting(Env* env) { g_test_env.store(env, std::memory_order_release); }

}  // namespace wexil
