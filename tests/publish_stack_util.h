// Shared by the publishing stack tests (bucket, distribution, invalidation, upload): the test
// credentials for the local AWS stack, the boto3 helper that seeds and reads back state as an
// independent client, a run of tool code in a child process with its standard output and exit
// status captured, and file digests. Test-only.
#ifndef WEXIL_TESTS_PUBLISH_STACK_UTIL_H_
#define WEXIL_TESTS_PUBLISH_STACK_UTIL_H_

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "test_util.h"

namespace wexil::testing {

inline constexpr char kTestAccessKey[] = "AKIAWEXILTESTKEY0001";
inline constexpr char kTestSecretKey[] = "wexil+test/secret=KEY%0001";

// The environment of a run of the tool against the stack at `endpoint`.
inline std::map<std::string, std::string> StackEnv(const std::string& endpoint) {
  return {{"AWS_ENDPOINT_URL", endpoint},
          {"AWS_ACCESS_KEY_ID", kTestAccessKey},
          {"AWS_SECRET_ACCESS_KEY", kTestSecretKey}};
}

// Points this process's AWS clients at the stack, away from any shared file of the machine.
inline void UseStackInThisProcess(const std::string& endpoint) {
  for (const auto& [k, v] : StackEnv(endpoint)) setenv(k.c_str(), v.c_str(), 1);
  setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/wexil-test/credentials", 1);
  setenv("AWS_CONFIG_FILE", "/nonexistent/wexil-test/config", 1);
  for (const char* v : {"AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_SESSION_TOKEN",
                        "AWS_CA_BUNDLE", "AWS_MAX_ATTEMPTS"}) {
    unsetenv(v);
  }
}

// The Python interpreter itself (not a pyenv shim, which costs a second per start).
inline const std::string& PythonExecutable() {
  static const std::string exe = [] {
    RunOptions o;
    o.inherit_env = true;
    RunResult r = Run("/usr/bin/env", {"python3", "-c", "import sys; print(sys.executable)"}, o);
    std::string p = r.out.substr(0, r.out.find('\n'));
    if (r.status != 0 || p.empty()) throw std::runtime_error("python3 not found: " + r.err);
    return p;
  }();
  return exe;
}

// Runs tests/publish_stack_helper.py (boto3) with `args` and returns its JSON answer. Throws
// with the helper's error output when it fails.
inline nlohmann::json Boto(const std::string& endpoint, const std::vector<std::string>& args) {
  std::vector<std::string> a = {std::string(WEXIL_SOURCE_DIR) + "/tests/publish_stack_helper.py"};
  a.insert(a.end(), args.begin(), args.end());
  RunOptions o;
  o.env = StackEnv(endpoint);
  o.env["AWS_DEFAULT_REGION"] = "us-east-1";
  RunResult r = Run(PythonExecutable(), a, o);
  if (r.status != 0) throw std::runtime_error("publish_stack_helper.py failed: " + r.err);
  return nlohmann::json::parse(r.out);
}

struct ChildResult {
  std::string out;  // standard output, byte for byte
  int status = -1;  // exit status; 128 + signal number when killed by a signal
};

// Runs `fn` in a forked child whose standard output goes to a pipe; the child exits with 0 when
// `fn` returns (tool code ends the process itself on a failure).
inline ChildResult RunInChild(const std::function<void()>& fn) {
  std::fflush(stdout);
  int p[2];
  if (pipe(p) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], 1);
    close(p[1]);
    fn();
    std::fflush(stdout);
    _exit(0);
  }
  close(p[1]);
  ChildResult r;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

inline std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The logged requests of one operation ("PutObject", ...), oldest first, from a log dump.
inline std::vector<nlohmann::json> OfOperation(const std::vector<nlohmann::json>& log,
                                               const std::string& operation) {
  std::vector<nlohmann::json> out;
  for (const auto& e : log) {
    if (e.value("operation", "") == operation) out.push_back(e);
  }
  return out;
}

// The value of header `name` (any case) of a logged request, "" when absent.
inline std::string LoggedHeader(const nlohmann::json& entry, const std::string& name) {
  for (const auto& h : entry["headers"]) {
    const std::string k = h[0].get<std::string>();
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return h[1].get<std::string>();
    }
  }
  return "";
}

}  // namespace wexil::testing

#endif  // WEXIL_TESTS_PUBLISH_STACK_UTIL_H_
