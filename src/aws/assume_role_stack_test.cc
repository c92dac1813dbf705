// Assumed roles against STS of the local AWS stack (moto): a role, and a chain of two roles,
// from profiles of the config file; the identity that the assumed credentials carry, read back
// with GetCallerIdentity; the AssumeRole requests as the stack logged them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aws/client.h"
#include "aws/test_http_server.h"
#include "stack_control.h"
#include "test_util.h"

namespace wexil::aws {
namespace {

using ::testing::HasSubstr;

class AwsAssumeRoleStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = wexil::testing::StackEndpoint();
    if (endpoint_.empty()) GTEST_SKIP() << "the local AWS stack is not running";
    testing::ClearAwsEnv(env_);
    env_.Set("HOME", home_.path().string());
    env_.Set("AWS_ENDPOINT_URL", endpoint_);
    control_ = std::make_unique<wexil::testing::StackControl>(endpoint_);
    control_->Reset();
    home_.Write(".aws/credentials",
                "[base]\naws_access_key_id = AKIAWEXILTESTKEY0001\n"
                "aws_secret_access_key = wexil+test/secret=KEY%0001\n");
    home_.Write(".aws/config",
                "[profile mid]\nrole_arn = arn:aws:iam::123456789012:role/mid\n"
                "source_profile = base\nrole_session_name = mid-session\n"
                "[profile top]\nrole_arn = arn:aws:iam::123456789012:role/top\n"
                "source_profile = mid\nrole_session_name = deployer\nexternal_id = ext-42\n"
                "duration_seconds = 900\n");
  }
  void TearDown() override {
    if (control_) control_->Reset();  // signature checking back on
  }

  // GetCallerIdentity with the credentials of the selected profile: its Arn, or the error text.
  std::string CallerArn() {
    auto client = NewClient(Service::kSts, "us-east-1");
    if (!client.ok()) return client.error().Text();
    Request r;
    r.operation = "GetCallerIdentity";
    auto out = client.value()->Call(r);
    return out.ok() ? out.value().Text("GetCallerIdentityResult/Arn") : out.error().Text();
  }

  std::string endpoint_;
  testing::ScopedEnvVars env_;
  wexil::testing::TempDir home_;
  std::unique_ptr<wexil::testing::StackControl> control_;
};

TEST_F(AwsAssumeRoleStackTest, RoleAndRoleChain) {
  // The gateway knows only the test keys: the AssumeRole request, signed with them, passes, but
  // a request signed with the temporary keys that moto issued is refused.
  env_.Set("AWS_PROFILE", "mid");
  EXPECT_THAT(CallerArn(), HasSubstr("InvalidClientTokenId"));
  ASSERT_EQ(control_->Log("AssumeRole").size(), 1u);

  // So the rest of this test turns the gateway's signature check off (moto's own stays off):
  // what is checked here is which role each request carries, which moto tracks by access key.
  wexil::testing::HttpExchange("POST", endpoint_ + "/_wexil/sigcheck", "{\"enabled\": false}");
  EXPECT_EQ(CallerArn(), "arn:aws:sts::123456789012:assumed-role/mid/mid-session");

  control_->ClearLog();
  env_.Set("AWS_PROFILE", "top");
  EXPECT_EQ(CallerArn(), "arn:aws:sts::123456789012:assumed-role/top/deployer");
  auto log = control_->Log("AssumeRole");
  ASSERT_EQ(log.size(), 2u);
  std::string inner = log[0]["body"].get<std::string>();
  std::string outer = log[1]["body"].get<std::string>();
  EXPECT_THAT(inner, HasSubstr("RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fmid"));
  EXPECT_THAT(inner, HasSubstr("DurationSeconds=3600"));
  EXPECT_THAT(outer, HasSubstr("RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Ftop"));
  EXPECT_THAT(outer, HasSubstr("ExternalId=ext-42"));
  EXPECT_THAT(outer, HasSubstr("DurationSeconds=900"));
  // The outer role is asked for with the inner role's temporary credentials.
  std::string auth;
  for (const auto& h : log[1]["headers"]) {
    if (h[0] == "Authorization") auth = h[1];
  }
  EXPECT_THAT(auth, HasSubstr("Credential=ASIA"));
}

TEST_F(AwsAssumeRoleStackTest, RunOfTheToolWithALoopedProfile) {
  // A loop of profiles ends the first request of a run, with the loop named and no secret shown.
  home_.Write(".aws/config",
              "[profile a]\nrole_arn = arn:aws:iam::123456789012:role/a\nsource_profile = b\n"
              "[profile b]\nrole_arn = arn:aws:iam::123456789012:role/b\nsource_profile = a\n");
  home_.Write("site/wexil.yml",
              "domain: \"www.example.com\"\nname: \"loop\"\nregion: \"us-east-1\"\n"
              "exclude:\n  - \"wexil\\\\.yml\"\n");
  home_.Write("site/index.html", "<p>hi</p>\n");
  wexil::testing::RunOptions o;
  o.cwd = home_.path() / "site";
  o.env = {{"HOME", home_.path().string()}, {"AWS_ENDPOINT_URL", endpoint_}, {"AWS_PROFILE", "a"}};
  auto r = wexil::testing::RunWexil({"deploy", "-skip-setup"}, o);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("source_profile makes a loop: a -> b -> a"));
  EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("wexil+test/secret=KEY%0001")));
  EXPECT_EQ(control_->Log().size(), 0u);
}

}  // namespace
}  // namespace wexil::aws
