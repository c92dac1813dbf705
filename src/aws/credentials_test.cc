#include "aws/credentials.h"

#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aws/client.h"
#include "aws/credentials_test_util.h"
#include "aws/test_http_server.h"
#include "test_util.h"

namespace wexil::aws {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class AwsCredentialsTest : public testing::IsolatedCredentialsTest {
 protected:
  // An executable script in the temporary HOME.
  std::string Script(const std::string& name, const std::string& body) {
    home_.Write(name, "#!/bin/sh\n" + body);
    std::string p = (home_.path() / name).string();
    chmod(p.c_str(), 0755);
    return p;
  }
};

TEST_F(AwsCredentialsTest, EnvironmentFirstThenProfile) {
  home_.Write(".aws/credentials",
              "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n"
              "[work]\naws_access_key_id=WORKKEY\naws_secret_access_key=worksecret\n"
              "aws_session_token=worktoken\n");
  auto out = Resolve();
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out.value().credentials.access_key_id, "FILEKEY");

  env_.Set("AWS_PROFILE", "work");
  out = Resolve();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value().credentials.access_key_id, "WORKKEY");
  EXPECT_EQ(out.value().credentials.session_token, "worktoken");

  // Both keys in the environment win over any profile; one alone does not count.
  env_.Set("AWS_ACCESS_KEY_ID", "ENVKEY");
  out = Resolve();
  EXPECT_EQ(out.value().credentials.access_key_id, "WORKKEY");
  env_.Set("AWS_SECRET_ACCESS_KEY", "envsecret");
  env_.Set("AWS_SESSION_TOKEN", "envtoken");
  out = Resolve();
  EXPECT_EQ(out.value().credentials.access_key_id, "ENVKEY");
  EXPECT_EQ(out.value().credentials.session_token, "envtoken");
  EXPECT_EQ(out.value().provider, "EnvProvider");
}

TEST_F(AwsCredentialsTest, ConfigFileProfilesAndVariables) {
  home_.Write("conf", "[default]\nregion = eu-west-1\n[profile dev]\ncredential_process = " +
                          Script("p.sh", "echo '{\"Version\": 1, \"AccessKeyId\": \"PROCKEY\", "
                                         "\"SecretAccessKey\": \"procsecret\"}'\n") +
                          "\nendpoint_url = http://127.0.0.1:9\n");
  home_.Write("creds", "[dev]\n# a comment\n; another\n");
  env_.Set("AWS_CONFIG_FILE", (home_.path() / "conf").string());
  env_.Set("AWS_SHARED_CREDENTIALS_FILE", (home_.path() / "creds").string());
  env_.Set("AWS_PROFILE", "dev");
  auto cfg = LoadSharedConfig();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg.value().SelectedProfile().Get("endpoint_url"), "http://127.0.0.1:9");
  auto out = Resolve();
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out.value().credentials.access_key_id, "PROCKEY");
  EXPECT_EQ(out.value().provider, "ProcessProvider");
}

TEST_F(AwsCredentialsTest, MissingEverywhere) {
  // No file holds the default profile and nothing else has credentials: every source says so.
  auto out = Resolve();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().code, "NoCredentialProviders");
  EXPECT_THAT(out.error().Text(), HasSubstr("profile \"default\" not found"));
}

TEST_F(AwsCredentialsTest, NamedProfileMustExist) {
  // A profile that AWS_PROFILE names must be in one of the files, whatever other source has
  // credentials (here the environment); an unnamed default profile may be missing.
  env_.Set("AWS_ACCESS_KEY_ID", "ENVKEY");
  env_.Set("AWS_SECRET_ACCESS_KEY", "envsecret");
  home_.Write(".aws/credentials", "[prod]\naws_access_key_id = CREDKEY\naws_secret_access_key = s\n");
  home_.Write(".aws/config", "[profile stage]\nregion = eu-west-1\n[prdo-x]\nregion = eu-west-1\n");
  struct Case {
    const char* profile;  // AWS_PROFILE; nullptr: unset
    const char* want;     // the access key id, or the error message
  } cases[] = {
      {nullptr, "ENVKEY"},
      {"prod", "ENVKEY"},   // held by the credentials file
      {"stage", "ENVKEY"},  // held by the config file
      {"prdo", "The config profile (prdo) could not be found"},
      {"prdo-x", "The config profile (prdo-x) could not be found"},  // no "profile " prefix
      {"default", "The config profile (default) could not be found"},
      {"PROD", "The config profile (PROD) could not be found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile ? c.profile : "(unset)");
    if (c.profile) {
      env_.Set("AWS_PROFILE", c.profile);
    } else {
      env_.Unset("AWS_PROFILE");
    }
    auto out = Resolve();
    if (std::string(c.want).find(' ') == std::string::npos) {
      ASSERT_TRUE(out.ok()) << out.error().Text();
      EXPECT_EQ(out.value().credentials.access_key_id, c.want);
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().code, "ProfileNotFound");
      EXPECT_EQ(out.error().message, c.want);
    }
  }
}

TEST_F(AwsCredentialsTest, OrderWithinOneProfile) {
  // The credentials file's keys, then credential_process (from either file), then the config
  // file's keys.
  const std::string process =
      "credential_process = " +
      Script("p.sh", "echo '{\"Version\":1,\"AccessKeyId\":\"PROCKEY\",\"SecretAccessKey\":\"x\"}'\n") +
      "\n";
  const std::string credKeys = "aws_access_key_id = CREDKEY\naws_secret_access_key = c\n";
  const std::string confKeys = "aws_access_key_id = CONFKEY\naws_secret_access_key = f\n";
  struct Case {
    const char* name;
    std::string credentials, config;  // the [site] sections' bodies
    const char* want;
  } cases[] = {
      {"all three", credKeys, confKeys + process, "CREDKEY"},
      {"process before config keys", "", confKeys + process, "PROCKEY"},
      {"process in the credentials file", process, confKeys, "PROCKEY"},
      {"config keys last", "", confKeys, "CONFKEY"},
  };
  env_.Set("AWS_PROFILE", "site");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_.Write(".aws/credentials", "[site]\n" + c.credentials);
    home_.Write(".aws/config", "[profile site]\n" + c.config);
    auto out = Resolve();
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(out.value().credentials.access_key_id, c.want);
  }
}

TEST_F(AwsCredentialsTest, CredentialProcessFailures) {
  struct Case {
    std::string name, script, want_code;
  };
  const std::string secret = "s3cr3t-value";
  std::vector<Case> cases = {
      {"exit status", "echo '{\"Version\":1,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"" + secret +
                          "\"}'; echo oops >&2; exit 3\n",
       "ProcessProviderExecutionError"},
      {"not json", "echo 'AccessKeyId=" + secret + "'\n", "ProcessProviderParseError"},
      {"wrong version", "echo '{\"Version\":2,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"" + secret +
                            "\"}'\n",
       "ProcessProviderVersionError"},
      {"no secret", "echo '{\"Version\":1,\"AccessKeyId\":\"A\"}'\n",
       "ProcessProviderRequiredError"},
  };
  for (const Case& c : cases) {
    auto out = RunCredentialProcess(Script("c.sh", c.script));
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().code, c.want_code) << c.name;
    EXPECT_THAT(out.error().Text(), Not(HasSubstr(secret))) << c.name;
  }
  auto missing = RunCredentialProcess("/nonexistent/helper --flag");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "ProcessProviderExecutionError: error in credential_process\ncaused by: start "
            "/nonexistent/helper: No such file or directory");
}

TEST_F(AwsCredentialsTest, CredentialProcessGetsItsWordsWithoutAShell) {
  // Each argument arrives as the profile split it; nothing is expanded or run by a shell.
  std::string out_file = (home_.path() / "args").string();
  std::string script = Script("args.sh", "for a in \"$@\"; do printf '%s|' \"$a\" >> " +
                                             out_file + "; done\n"
                                             "echo '{\"Version\":1,\"AccessKeyId\":\"A\","
                                             "\"SecretAccessKey\":\"S\",\"SessionToken\":\"T\","
                                             "\"Expiration\":\"2999-01-01T00:00:00Z\"}'\n");
  auto out = RunCredentialProcess(script + " 'a b' \"c \\\"d\\\"\" $HOME;touch\\ x `id` e\\ f");
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out.value().credentials.session_token, "T");
  EXPECT_TRUE(out.value().expiration.has_value());
  EXPECT_EQ(wexil::testing::ReadFile(out_file), "a b|c \"d\"|$HOME;touch x|`id`|e f|");
}

TEST_F(AwsCredentialsTest, CredentialProcessStartsWithSigpipesDefault) {
  // wexil itself ignores SIGPIPE; an ignored signal would pass through exec to the helper.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  std::string script = Script("sig.sh",
                              "ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
                              "if [ $((0x$ign & 0x1000)) -ne 0 ]; then exit 7; fi\n"
                              "echo '{\"Version\":1,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"S\"}'\n");
  auto out = RunCredentialProcess(script);
  sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out.value().credentials.access_key_id, "A");
}

TEST(AwsSplitCommandLineTest, Table) {
  struct Case {
    std::string line;
    bool ok;
    std::vector<std::string> words;
  };
  std::vector<Case> cases = {
      {"a b  c", true, {"a", "b", "c"}},
      {"'x y' \"z w\"", true, {"x y", "z w"}},
      {"a\\ b", true, {"a b"}},
      {"it''s \"\"", true, {"its", ""}},
      {"'unterminated", false, {}},
      {"trailing\\", false, {}},
      {"  ", true, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> w;
    EXPECT_EQ(SplitCommandLine(c.line, &w), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(w, c.words) << c.line;
    }
  }
}

TEST(AwsIniTest, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::string error;
  };
  std::vector<Case> cases = {
      {"[a]\nk = v\n", true, ""},
      {"\n# c\n[a]\nk: v\n  continued\n", true, ""},
      {"[a]\ns3 =\n  max_concurrent_requests = 20\n", true, ""},
      {"k = v\n", false, "line 1: key outside of any [section]"},
      {"[a\n", false, "line 1: unterminated section header"},
      {"[a]\nsecret-looking-line\n", false, "line 2: expected \"key = value\""},
  };
  for (const Case& c : cases) {
    IniFile ini;
    std::string err;
    EXPECT_EQ(ParseIni(c.text, &ini, &err), c.ok) << c.text;
    EXPECT_EQ(err, c.error) << c.text;
  }
  IniFile ini;
  std::string err;
  ASSERT_TRUE(ParseIni("[a]\ns3 =\n  max_concurrent_requests = 20\n", &ini, &err));
  EXPECT_EQ(ini["a"]["s3.max_concurrent_requests"], "20");
}

TEST_F(AwsCredentialsTest, EachClientReadsTheFilesAfresh) {
  testing::TestHttpServer server;
  env_.Set("AWS_ENDPOINT_URL", server.url());
  home_.Write(".aws/credentials", "[default]\naws_access_key_id=FIRSTKEY\naws_secret_access_key=s\n");
  auto first = NewClient(Service::kAcm, "us-east-1");
  ASSERT_TRUE(first.ok());
  home_.Write(".aws/credentials", "[default]\naws_access_key_id=SECONDKEY\naws_secret_access_key=s\n");
  auto second = NewClient(Service::kAcm, "us-east-1");
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second.value()->CallJson("ListCertificates", nlohmann::json::object()).ok());
  EXPECT_THAT(FindHeader(server.requests().at(0).headers, "Authorization").value_or(""),
              HasSubstr("Credential=SECONDKEY/"));
}

}  // namespace
}  // namespace wexil::aws
