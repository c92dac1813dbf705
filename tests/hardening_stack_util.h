// Shared by the hardening stack tests: the built binary started in the background (so that a
// test can signal it mid-run), and boto3 read-backs of what the stack holds. Test-only.
#ifndef WEXIL_TESTS_HARDENING_STACK_UTIL_H_
#define WEXIL_TESTS_HARDENING_STACK_UTIL_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "publish_stack_util.h"
#include "stack_control.h"
#include "test_util.h"

namespace wexil::testing {

// A project for `domain` that the run registers (with -auto-register) when the account lacks
// it: the blog site of the end-to-end tests, with a full registrant contact.
inline std::string RegisteringProjectYaml(const std::string& domain = "www.example.com") {
  return "domain: " + domain + "\n" +
         "name: blog\n"
         "region: us-west-1\n"
         "domainContact:\n"
         "  address1: 1 Main St\n"
         "  address2: ''\n"
         "  city: Springfield\n"
         "  contactType: PERSON\n"
         "  countryCode: US\n"
         "  email: jo@example.com\n"
         "  firstName: Jo\n"
         "  lastName: Doe\n"
         "  phoneNumber: '+1.5555550100'\n"
         "  state: IL\n"
         "  zipCode: '62701'\n"
         "exclude:\n"
         "  - \"wexil\\\\.yml\"\n";
}

// Seeds a published site on the stack: example.com held with its hosted zone, and for `bucket`
// in `region` the bucket, its website, a distribution and the alias record of www.example.com;
// then empties the request log.
inline void SeedExampleSite(StackControl& ctl, const std::string& endpoint,
                            const std::string& bucket, const std::string& region) {
  ctl.SeedDomain("example.com");
  Boto(endpoint, {"site", bucket, region, "www.example.com"});
  ctl.ClearLog();
}

// The built binary running in the background, its output going to files.
class BackgroundWexil {
 public:
  // Starts `wexil args` in `cwd` with PATH, HOME (a fresh directory), LANG=C,
  // WEXIL_SLEEP_SCALE=0 and `env`. With `core_dumps`, the child may write core files of any
  // size (RLIMIT_CORE unlimited).
  BackgroundWexil(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                  const std::map<std::string, std::string>& env, bool core_dumps = false) {
    std::map<std::string, std::string> e = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                                            {"HOME", home_.path().string()},
                                            {"LANG", "C"},
                                            {"WEXIL_SLEEP_SCALE", "0"}};
    for (const auto& [k, v] : env) e[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : e) envs.push_back(k + "=" + v);
    std::vector<std::string> argv = {WEXIL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av, ev;
    for (auto& s : argv) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : envs) ev.push_back(s.data());
    ev.push_back(nullptr);
    const std::string out = (files_.path() / "out").string();
    const std::string err = (files_.path() / "err").string();
    const std::string dir = cwd.string();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int r = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(o, 1);
      dup2(r, 2);
      if (core_dumps) {
        rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &unlimited);
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
  }
  ~BackgroundWexil() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) { kill(pid_, sig); }

  // Waits up to `limit` for the process to end; returns its status (128 + signal number when
  // a signal ended it), or -1 when it still runs.
  int Wait(std::chrono::milliseconds limit) {
    if (status_ >= 0) return status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      const pid_t w = waitpid(pid_, &st, WNOHANG);
      if (w == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        core_dumped_ = WIFSIGNALED(st) && WCOREDUMP(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool core_dumped() const { return core_dumped_; }
  std::string out() const { return ReadFile(files_.path() / "out"); }
  std::string err() const { return ReadFile(files_.path() / "err"); }

 private:
  TempDir home_, files_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool core_dumped_ = false;
};

// Polls `ready` every 20 ms for up to `limit`; true once it holds.
inline bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

// Runs a Python snippet with boto3 against the stack (test credentials, `region`); its
// standard output parsed as JSON. Throws with its error output when it fails.
inline nlohmann::json BotoSnippet(const std::string& endpoint, const std::string& code,
                                  const std::vector<std::string>& args = {},
                                  const std::string& region = "us-east-1") {
  RunOptions o;
  o.env = StackEnv(endpoint);
  o.env["AWS_DEFAULT_REGION"] = region;
  std::vector<std::string> a = {"-c", "import boto3, json, sys\n" + code};
  a.insert(a.end(), args.begin(), args.end());
  RunResult r = Run(PythonExecutable(), a, o);
  if (r.status != 0) throw std::runtime_error("boto3 snippet failed: " + r.err);
  return nlohmann::json::parse(r.out);
}

// "bucket/key" of every multipart upload in progress, in every bucket.
inline std::vector<std::string> MultipartUploadsInProgress(const std::string& endpoint) {
  return BotoSnippet(endpoint,
                     "s3 = boto3.client('s3')\n"
                     "out = []\n"
                     "for b in s3.list_buckets().get('Buckets', []):\n"
                     "    for u in s3.list_multipart_uploads(Bucket=b['Name']).get('Uploads', []):\n"
                     "        out.append(b['Name'] + '/' + u['Key'])\n"
                     "print(json.dumps(out))\n")
      .get<std::vector<std::string>>();
}

}  // namespace wexil::testing

#endif  // WEXIL_TESTS_HARDENING_STACK_UTIL_H_
