// A mistyped AWS_PROFILE on a machine whose instance metadata service would hand out working
// credentials: the run must end at its first client with the AWS CLI's message, send nothing to
// AWS and never ask the metadata service. The control rows show that the service does answer
// (no AWS_PROFILE) and that the right profile works.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aws/test_http_server.h"
#include "hardening_stack_util.h"
#include "publish_stack_util.h"
#include "stack_control.h"
#include "test_util.h"

namespace wexil::testing {
namespace {

using ::testing::HasSubstr;

// Pushes the three answers of one IMDSv2 credentials fetch: the stack's test keys.
void ScriptImds(aws::testing::TestHttpServer& s) {
  s.Push({200, {}, "imds-session-token"});
  s.Push({200, {}, "site-role\n"});
  s.Push({200, {}, std::string("{\"Code\":\"Success\",\"AccessKeyId\":\"") + kTestAccessKey +
                       "\",\"SecretAccessKey\":\"" + kTestSecretKey +
                       "\",\"Token\":\"imds-token\",\"Expiration\":\"2099-01-01T00:00:00Z\"}"});
}

class ProfileStackTest : public StackTest {};

TEST_F(ProfileStackTest, MistypedProfileNeverFallsThroughToInstanceCredentials) {
  ctl_->SeedDomain("example.com");
  Boto(endpoint_, {"site", "blog-bucket", "us-west-1", "www.example.com"});
  TempDir project;
  project.Write("wexil.yml", RegisteringProjectYaml());
  project.Write("index.html", "<p>hi</p>\n");
  TempDir home;
  home.Write(".aws/credentials", std::string("[prod]\naws_access_key_id = ") + kTestAccessKey +
                                     "\naws_secret_access_key = " + kTestSecretKey + "\n");
  struct Case {
    const char* profile;  // AWS_PROFILE; "" for none
    int status;
    bool imdsAsked;
  } cases[] = {
      {"prdo", 1, false},
      {"prod", 0, false},
      {"", 0, true},  // the metadata service answers when no profile is named
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("AWS_PROFILE=") + c.profile);
    aws::testing::TestHttpServer imds;
    for (int i = 0; i < 30; ++i) ScriptImds(imds);
    ctl_->ClearLog();
    RunOptions o;
    o.cwd = project.path();
    o.env = {{"HOME", home.path().string()},
             {"AWS_ENDPOINT_URL", endpoint_},
             {"AWS_EC2_METADATA_DISABLED", "false"},
             {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url()}};
    if (*c.profile) o.env["AWS_PROFILE"] = c.profile;
    RunResult r = RunWexil({"deploy", "-skip-setup"}, o);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(!imds.requests().empty(), c.imdsAsked);
    const std::vector<nlohmann::json> log = ctl_->Log();
    if (c.status != 0) {
      EXPECT_EQ(r.out, std::string("Deploying\nProfileNotFound: The config profile (") +
                           c.profile + ") could not be found\n");
      EXPECT_EQ(log.size(), 0u);
      continue;
    }
    EXPECT_THAT(r.out, HasSubstr("Deployed to https://www.example.com"));
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(LoggedHeader(log[0], "Authorization"),
                HasSubstr(std::string("Credential=") + kTestAccessKey + "/"));
    EXPECT_EQ(LoggedHeader(log[0], "X-Amz-Security-Token"), c.imdsAsked ? "imds-token" : "");
  }
}

}  // namespace
}  // namespace wexil::testing
