// The credentials never show: runs of `wexil deploy` on the local AWS stack with recognisable
// key, secret and session token values, on the success path and on every kind of credential
// failure (unknown key, wrong secret, credential_process failing with the secret in its output,
// a service failure), and none of the values appears on standard output or standard error, in a
// core file of a killed run, or in a file left in TMPDIR.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hardening_stack_util.h"
#include "publish_stack_util.h"
#include "stack_control.h"

namespace wexil::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::seconds;

const char kToken[] = "WexilSessionToken/SEKRIT+tok=0001";
const char kOtherKey[] = "AKIAWEXILUNKNOWN0002";
const char kOtherSecret[] = "wexil-OTHER/secret+KEY=0002";
const char kWrongSecret[] = "wexil-WRONG/secret+KEY=0003";
const char kProcessSecret[] = "wexil-PROCESS/secret+KEY=0004";
const char kBucket[] = "blog-bucket";
const char kRegion[] = "us-west-1";


// A value and the forms it could take in a request or an error text.
std::vector<std::string> Forms(const std::string& v) {
  std::string pct;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      pct += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      pct += b;
    }
  }
  std::vector<std::string> out = {v, pct};
  // A recognisable piece alone, in case the value is cut or re-encoded.
  const size_t slash = v.find('/');
  if (slash != std::string::npos) out.push_back(v.substr(slash + 1, 10));
  return out;
}

class SecretsStackTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    if (HasFatalFailure()) return;
    dir_.Write("wexil.yml", RegisteringProjectYaml());
    dir_.Write("index.html", "<p>hi</p>\n");
    dir_.Write("big.bin", std::string(6 * 1024 * 1024, 'b'));  // a multipart upload too
  }

  void TearDown() override {
    // Nothing left behind in TMPDIR by any run of the test.
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      left.push_back(e.path().string());
    }
    EXPECT_EQ(left, std::vector<std::string>()) << "files left in TMPDIR";
  }

  std::map<std::string, std::string> Env(const std::string& key, const std::string& secret,
                                         bool token) const {
    std::map<std::string, std::string> env = {{"AWS_ENDPOINT_URL", endpoint_},
                                              {"AWS_ACCESS_KEY_ID", key},
                                              {"AWS_SECRET_ACCESS_KEY", secret},
                                              {"TMPDIR", tmp_.path().string()}};
    if (token) env["AWS_SESSION_TOKEN"] = kToken;
    return env;
  }

  RunResult Deploy(const std::map<std::string, std::string>& env, bool skipSetup) {
    RunOptions o;
    o.cwd = dir_.path();
    o.env = env;
    return RunWexil({"deploy", skipSetup ? "-skip-setup" : "-auto-register"}, o);
  }

  static void ExpectNoSecret(const std::string& where, const std::string& text) {
    for (const char* v : {kTestSecretKey, kToken, kOtherSecret, kWrongSecret, kProcessSecret,
                          kTestAccessKey, kOtherKey}) {
      for (const std::string& form : Forms(v)) {
        EXPECT_EQ(text.find(form), std::string::npos)
            << where << " shows \"" << form << "\":\n" << text;
      }
    }
  }
  static void ExpectNoSecret(const RunResult& r) {
    ExpectNoSecret("standard output", r.out);
    ExpectNoSecret("standard error", r.err);
  }

  TempDir dir_, tmp_;
};

// A whole deploy from an empty account and a second one with -skip-setup, with a session token
// (which every request carries), and a publishing failure.
TEST_F(SecretsStackTest, SuccessAndServiceFailureShowNoCredential) {
  RunResult full = Deploy(Env(kTestAccessKey, kTestSecretKey, true), false);
  EXPECT_EQ(full.status, 0) << full.out;
  ExpectNoSecret(full);
  const auto log = ctl_->Log();
  ASSERT_FALSE(log.empty());
  for (const json& e : log) {
    ASSERT_EQ(LoggedHeader(e, "X-Amz-Security-Token"), kToken) << e.dump();
  }

  ctl_->Script({{"operation", "s3:UploadPart"}, {"status", 500}, {"code", "InternalError"},
                {"message", "injected"}, {"times", nullptr}});
  RunResult failed = Deploy(Env(kTestAccessKey, kTestSecretKey, true), true);
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_NE(failed.out.find("Failed to upload file"), std::string::npos) << failed.out;
  ExpectNoSecret(failed);
}

// Refused credentials, in the setup (JSON and XML services) and in publishing (S3, whose
// signature refusal carries the string to sign and the canonical request with the token).
TEST_F(SecretsStackTest, RefusedCredentialsShowNoCredential) {
  ctl_->SeedDomain("example.com");
  Boto(endpoint_, {"site", kBucket, kRegion, "www.example.com"});
  struct Case {
    std::string name, key, secret;
    bool skip_setup;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"unknown key, setup", kOtherKey, kOtherSecret, false, "UnrecognizedClientException"},
      {"unknown key, upload", kOtherKey, kOtherSecret, true, "InvalidAccessKeyId"},
      {"wrong secret, setup", kTestAccessKey, kWrongSecret, false, "InvalidSignatureException"},
      {"wrong secret, upload", kTestAccessKey, kWrongSecret, true, "SignatureDoesNotMatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Deploy(Env(c.key, c.secret, true), c.skip_setup);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.code), std::string::npos) << r.out;
    ExpectNoSecret(r);
  }
}

// credential_process: failing after printing the credentials, printing them in a form it does
// not accept, and succeeding (with a token).
TEST_F(SecretsStackTest, CredentialProcessOutputIsNeverShown) {
  ctl_->SeedDomain("example.com");
  Boto(endpoint_, {"site", kBucket, kRegion, "www.example.com"});
  TempDir cfg;
  const std::string good = std::string("{\"Version\": 1, \"AccessKeyId\": \"") + kTestAccessKey +
                           "\", \"SecretAccessKey\": \"" + kTestSecretKey +
                           "\", \"SessionToken\": \"" + kToken + "\"}";
  const std::string other = std::string("{\"Version\": 1, \"AccessKeyId\": \"") + kOtherKey +
                            "\", \"SecretAccessKey\": \"" + kProcessSecret + "\"}";
  struct Case {
    std::string name, output;
    int exit_status;
    int want;  // the run's status
  };
  const std::vector<Case> cases = {
      {"fails after printing", other, 1, 1},
      {"not JSON", std::string("oops ") + kProcessSecret + " " + kToken, 0, 1},
      {"version 2", std::string("{\"Version\": 2, \"SecretAccessKey\": \"") + kProcessSecret +
                        "\", \"AccessKeyId\": \"" + kOtherKey + "\"}",
       0, 1},
      {"no key id", std::string("{\"Version\": 1, \"SecretAccessKey\": \"") + kProcessSecret + "\"}",
       0, 1},
      {"bad expiration", std::string("{\"Version\": 1, \"AccessKeyId\": \"") + kOtherKey +
                             "\", \"SecretAccessKey\": \"" + kProcessSecret +
                             "\", \"Expiration\": \"" + kToken + "\"}",
       0, 1},
      {"works", good, 0, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string data = "out" + std::to_string(i) + ".txt";
    cfg.Write(data, c.output);
    const std::string script = "cred" + std::to_string(i) + ".sh";
    cfg.Write(script, "#!/bin/sh\ncat '" + (cfg.path() / data).string() + "'\nexit " +
                          std::to_string(c.exit_status) + "\n");
    fs::permissions(cfg.path() / script, fs::perms::owner_all);
    cfg.Write("config", "[profile site]\ncredential_process = " + (cfg.path() / script).string() +
                            "\n");
    RunOptions o;
    o.cwd = dir_.path();
    o.env = {{"AWS_ENDPOINT_URL", endpoint_},
             {"AWS_PROFILE", "site"},
             {"AWS_CONFIG_FILE", (cfg.path() / "config").string()},
             {"AWS_SHARED_CREDENTIALS_FILE", (cfg.path() / "none").string()},
             {"TMPDIR", tmp_.path().string()}};
    RunResult r = RunWexil({"deploy", "-skip-setup"}, o);
    EXPECT_EQ(r.status, c.want) << r.out << r.err;
    ExpectNoSecret(r);
  }
}

// A run killed by a core-dumping signal (SIGQUIT) while it uploads, with core files allowed:
// no core file holds the credentials.
TEST_F(SecretsStackTest, NoCoreFileHoldsTheCredentials) {
  ctl_->SeedDomain("example.com");
  Boto(endpoint_, {"site", kBucket, kRegion, "www.example.com"});
  ctl_->ClearLog();
  ctl_->Script({{"operation", "s3:PutObject"}, {"delay", 10}, {"times", nullptr}});
  TempDir cwd;
  fs::copy(dir_.path(), cwd.path(), fs::copy_options::recursive);
  BackgroundWexil run({"deploy", "-skip-setup"}, cwd.path(),
                      Env(kTestAccessKey, kTestSecretKey, true), /*core_dumps=*/true);
  ASSERT_TRUE(WaitFor([&] { return !ctl_->Log("PutObject").empty(); }, seconds(60)))
      << run.out();
  run.Signal(SIGQUIT);
  EXPECT_EQ(run.Wait(seconds(30)), 128 + SIGQUIT);
  ctl_->ClearScripts();
  EXPECT_FALSE(run.core_dumped()) << "the killed run dumped core";
  for (const auto& e : fs::directory_iterator(cwd.path())) {
    if (e.path().filename().string().rfind("core", 0) != 0) continue;
    const std::string core = ReadFile(e.path());
    EXPECT_EQ(core.find(kTestSecretKey), std::string::npos) << e.path() << " holds the secret";
    EXPECT_EQ(core.find(kToken), std::string::npos) << e.path() << " holds the token";
  }
}

}  // namespace
}  // namespace wexil::testing
