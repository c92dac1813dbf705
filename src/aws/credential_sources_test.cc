// The credential sources beyond the environment and static keys, on loopback servers: the
// chain's order, assumed roles (configuration errors and the STS request), IAM Identity Center,
// container credentials, the instance metadata service, and the refresh of temporary
// credentials inside a long-lived client on the fake clock. No test sends anything to
// 169.254.169.254, 169.254.170.2 or any other non-loopback address: the metadata service is
// off (ClearAwsEnv) unless a test points it at its own server.

#include <sys/stat.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aws/assume_role.h"
#include "aws/client.h"
#include "aws/container_credentials.h"
#include "aws/credentials.h"
#include "aws/imds.h"
#include "aws/credentials_test_util.h"
#include "aws/sso.h"
#include "aws/test_http_server.h"
#include "env.h"
#include "test_util.h"

namespace wexil::aws {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScriptedAnswer;
using testing::TestHttpServer;

constexpr char kSecret[] = "SeCrEt-never-shown";
constexpr char kToken[] = "ToKeN-never-shown";

std::string CredJson(const std::string& key, const std::string& expiration = "") {
  std::string j = "{\"AccessKeyId\":\"" + key + "\",\"SecretAccessKey\":\"" + kSecret +
                  "\",\"Token\":\"" + kToken + "\"";
  if (!expiration.empty()) j += ",\"Expiration\":\"" + expiration + "\"";
  return j + "}";
}

std::string StsAnswer(const std::string& key, const std::string& expiration) {
  return "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
         "<AssumeRoleResult><Credentials><AccessKeyId>" + key +
         "</AccessKeyId><SecretAccessKey>" + kSecret + "</SecretAccessKey><SessionToken>" +
         kToken + "</SessionToken><Expiration>" + expiration +
         "</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>";
}


// Pushes the three answers of one IMDSv2 credentials fetch.
void ScriptImds(TestHttpServer& s, const std::string& key) {
  s.Push({200, {}, "imds-session-token"});
  s.Push({200, {}, "web-role\n"});
  s.Push({200, {}, "{\"Code\":\"Success\"," + CredJson(key, "2099-01-01T00:00:00Z").substr(1)});
}

class AwsCredentialSourcesTest : public testing::IsolatedCredentialsTest {
 protected:
  void WriteSsoToken(const std::string& key_text, const std::string& expires) {
    home_.Write(".aws/sso/cache/" + SsoCacheKey(key_text) + ".json",
                "{\"accessToken\":\"" + std::string(kToken) + "\",\"expiresAt\":\"" + expires +
                    "\",\"region\":\"us-east-1\"}");
  }
};

TEST_F(AwsCredentialSourcesTest, ChainOrder) {
  // Every source present at once, then the winner taken away one after another: each row must
  // pick its source, and no source after it may have been asked.
  struct Row {
    const char* want;
    bool env, role, sso, keys, process, container, imds;
  };
  const Row rows[] = {
      {"ENVKEY", true, true, true, true, true, true, true},
      {"ROLEKEY", false, true, true, true, true, true, true},
      {"SSOKEY", false, false, true, true, true, true, true},
      {"FILEKEY", false, false, false, true, true, true, true},
      {"PROCKEY", false, false, false, false, true, true, true},
      {"CONTAINERKEY", false, false, false, false, false, true, true},
      {"IMDSKEY", false, false, false, false, false, false, true},
      {"", false, false, false, false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    TestHttpServer sts, portal, container, imds;
    sts.Push({200, {}, StsAnswer("ROLEKEY", "2099-01-01T00:00:00Z")});
    portal.Push({200, {}, "{\"roleCredentials\":{\"accessKeyId\":\"SSOKEY\",\"secretAccessKey\":\"" +
                              std::string(kSecret) + "\",\"expiration\":4070908800000}}"});
    container.Push({200, {}, CredJson("CONTAINERKEY")});
    ScriptImds(imds, "IMDSKEY");
    testing::ScopedEnvVars env;
    if (r.env) {
      env.Set("AWS_ACCESS_KEY_ID", "ENVKEY");
      env.Set("AWS_SECRET_ACCESS_KEY", kSecret);
    }
    env.Set("AWS_ENDPOINT_URL_STS", sts.url());
    env.Set("AWS_ENDPOINT_URL_SSO", portal.url());
    if (r.container) env.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", container.url() + "/creds");
    if (r.imds) {
      env.Set("AWS_EC2_METADATA_DISABLED", "false");
      env.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url());
    }
    std::string profile = "[profile base]\naws_access_key_id = BASEKEY\naws_secret_access_key = b\n"
                          "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\n"
                          "sso_region = eu-west-1\n[default]\n";
    if (r.role) profile += "role_arn = arn:aws:iam::123456789012:role/r\nsource_profile = base\n";
    if (r.sso) profile += "sso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Dev\n";
    home_.Write(".aws/credentials",
                r.keys ? "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = f\n" : "");
    if (r.process) {
      home_.Write("p.sh", "#!/bin/sh\necho '{\"Version\":1,\"AccessKeyId\":\"PROCKEY\",\"SecretAccessKey\":\"x\"}'\n");
      chmod((home_.path() / "p.sh").c_str(), 0755);
      profile += "credential_process = " + (home_.path() / "p.sh").string() + "\n";
    }
    home_.Write(".aws/config", profile);
    WriteSsoToken("corp", "2099-01-01T00:00:00Z");

    auto out = Resolve();
    if (*r.want == '\0') {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().code, "NoCredentialProviders");
    } else {
      ASSERT_TRUE(out.ok()) << out.error().Text();
      EXPECT_EQ(out.value().credentials.access_key_id, r.want);
    }
    std::string w = r.want;
    EXPECT_EQ(sts.requests().size(), w == "ROLEKEY" ? 1u : 0u);
    EXPECT_EQ(portal.requests().size(), w == "SSOKEY" ? 1u : 0u);
    EXPECT_EQ(container.requests().size(), w == "CONTAINERKEY" ? 1u : 0u);
    EXPECT_EQ(imds.requests().size(), w == "IMDSKEY" ? 3u : 0u);
  }
}

TEST_F(AwsCredentialSourcesTest, AssumeRoleRequest) {
  TestHttpServer sts;
  env_.Set("AWS_ENDPOINT_URL_STS", sts.url());
  home_.Write(".aws/credentials", "[base]\naws_access_key_id = BASEKEY\naws_secret_access_key = " +
                                      std::string(kSecret) + "\n");
  home_.Write(".aws/config",
              "[profile base]\nregion = eu-west-1\n"
              "[profile deploy]\nrole_arn = arn:aws:iam::123456789012:role/Deployer\n"
              "source_profile = base\nrole_session_name = me\nexternal_id = ext-1\n"
              "duration_seconds = 900\n"
              "[profile plain]\nrole_arn = arn:aws:iam::123456789012:role/Plain\nsource_profile = base\n");
  env_.Set("AWS_PROFILE", "deploy");
  sts.Push({200, {}, StsAnswer("ASIAROLE", "2099-01-01T00:00:00Z")});
  auto out = Resolve();
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out.value().credentials.access_key_id, "ASIAROLE");
  EXPECT_EQ(out.value().credentials.session_token, kToken);
  ASSERT_TRUE(out.value().expiration.has_value());
  ASSERT_EQ(sts.requests().size(), 1u);
  const auto req = sts.requests()[0];
  EXPECT_EQ(req.method, "POST");
  for (const char* part : {"Action=AssumeRole", "Version=2011-06-15",
                           "RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2FDeployer",
                           "RoleSessionName=me", "ExternalId=ext-1", "DurationSeconds=900"}) {
    EXPECT_THAT(req.body, HasSubstr(part));
  }
  // Signed with the source profile's keys, for STS, in the region of AWS_REGION or else the
  // selected profile, else us-east-1.
  std::string auth = FindHeader(req.headers, "Authorization").value_or("");
  EXPECT_THAT(auth, HasSubstr("Credential=BASEKEY/"));
  EXPECT_THAT(auth, HasSubstr("/us-east-1/sts/aws4_request"));

  // Defaults: 3600 seconds, a session name of the tool's.
  env_.Set("AWS_PROFILE", "plain");
  env_.Set("AWS_REGION", "ap-south-1");
  sts.Push({200, {}, StsAnswer("ASIAPLAIN", "2099-01-01T00:00:00Z")});
  ASSERT_TRUE(Resolve().ok());
  const auto req2 = sts.requests().at(1);
  EXPECT_THAT(req2.body, HasSubstr("DurationSeconds=3600"));
  EXPECT_THAT(req2.body, HasSubstr("RoleSessionName=wexil-"));
  EXPECT_THAT(req2.body, Not(HasSubstr("ExternalId")));
  EXPECT_THAT(FindHeader(req2.headers, "Authorization").value_or(""),
              HasSubstr("/ap-south-1/sts/aws4_request"));

  // STS refuses: its code, the role named, no secret of the source in the text.
  sts.Push({403, {}, "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code>"
                     "<Message>not authorized</Message></Error><RequestId>r1</RequestId>"
                     "</ErrorResponse>"});
  auto denied = Resolve();
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().code, "AccessDenied");
  EXPECT_THAT(denied.error().Text(),
              HasSubstr("failed to assume role arn:aws:iam::123456789012:role/Plain (profile plain)"));
  EXPECT_THAT(denied.error().Text(), Not(HasSubstr(kSecret)));
}

TEST_F(AwsCredentialSourcesTest, RoleConfigurationErrors) {
  TestHttpServer sts, container;
  env_.Set("AWS_ENDPOINT_URL_STS", sts.url());
  env_.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", container.url());
  const std::string arn = "role_arn = arn:aws:iam::123456789012:role/r\n";
  home_.Write(".aws/config",
              "[profile a]\n" + arn + "source_profile = b\n"
              "[profile b]\n" + arn + "source_profile = c\n"
              "[profile c]\n" + arn + "source_profile = a\n"
              "[profile self]\n" + arn + "source_profile = self\n"
              "[profile nosrc]\n" + arn + "source_profile = ghost\n"
              "[profile mfa]\n" + arn + "source_profile = self\nmfa_serial = arn:aws:iam::1:mfa/me\n"
              "[profile both]\n" + arn + "source_profile = self\ncredential_source = Environment\n"
              "[profile neither]\n" + arn +
              "[profile badsrc]\n" + arn + "credential_source = Laptop\n"
              "[profile baddur]\n" + arn + "credential_source = Environment\nduration_seconds = 1h\n"
              "[profile envsrc]\n" + arn + "credential_source = Environment\n");
  struct Case {
    const char* profile;
    const char* code;
    const char* text;
  } cases[] = {
      {"a", "SharedConfigAssumeRoleError", "source_profile makes a loop: a -> b -> c -> a"},
      {"self", "SharedConfigAssumeRoleError", "source_profile makes a loop: self -> self"},
      {"nosrc", "SharedConfigAssumeRoleError", "source_profile \"ghost\" does not exist"},
      {"mfa", "SharedConfigAssumeRoleError", "mfa_serial is not supported"},
      {"both", "SharedConfigAssumeRoleError", "both source_profile and credential_source"},
      {"neither", "SharedConfigAssumeRoleError", "needs source_profile or credential_source"},
      {"badsrc", "SharedConfigAssumeRoleError",
       "credential_source \"Laptop\" is not one of Environment, Ec2InstanceMetadata, EcsContainer"},
      {"baddur", "SharedConfigAssumeRoleError", "duration_seconds \"1h\""},
      // The role's source has nothing: an error of the role, the chain does not go on to the
      // container endpoint.
      {"envsrc", "NoCredentialProviders", "no source credentials to assume role"},
  };
  for (const Case& c : cases) {
    env_.Set("AWS_PROFILE", c.profile);
    auto out = Resolve();
    ASSERT_FALSE(out.ok()) << c.profile;
    EXPECT_EQ(out.error().code, c.code) << c.profile;
    EXPECT_THAT(out.error().Text(), HasSubstr(c.text)) << c.profile;
  }
  EXPECT_EQ(sts.requests().size(), 0u);
  EXPECT_EQ(container.requests().size(), 0u);

  // A profile naming itself as its source uses its own static keys; a role chain assumes the
  // inner role first, with the outer role signed by the inner role's credentials.
  home_.Write(".aws/config",
              "[profile self]\n" + arn + "source_profile = self\naws_access_key_id = SELFKEY\n"
              "aws_secret_access_key = s\n"
              "[profile outer]\nrole_arn = arn:aws:iam::123456789012:role/outer\nsource_profile = inner\n"
              "[profile inner]\nrole_arn = arn:aws:iam::123456789012:role/inner\nsource_profile = self\n");
  env_.Set("AWS_PROFILE", "self");
  sts.Push({200, {}, StsAnswer("ASIASELF", "2099-01-01T00:00:00Z")});
  ASSERT_TRUE(Resolve().ok());
  EXPECT_THAT(FindHeader(sts.requests().at(0).headers, "Authorization").value_or(""),
              HasSubstr("Credential=SELFKEY/"));
  env_.Set("AWS_PROFILE", "outer");
  sts.Push({200, {}, StsAnswer("ASIAINNER", "2099-01-01T00:00:00Z")});
  sts.Push({200, {}, StsAnswer("ASIAOUTER", "2099-01-01T00:00:00Z")});
  auto chained = Resolve();
  ASSERT_TRUE(chained.ok()) << chained.error().Text();
  EXPECT_EQ(chained.value().credentials.access_key_id, "ASIAOUTER");
  auto reqs = sts.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(reqs[1].body, HasSubstr("role%2Finner"));
  EXPECT_THAT(FindHeader(reqs[1].headers, "Authorization").value_or(""), HasSubstr("Credential=SELFKEY/"));
  EXPECT_THAT(reqs[2].body, HasSubstr("role%2Fouter"));
  EXPECT_THAT(FindHeader(reqs[2].headers, "Authorization").value_or(""), HasSubstr("Credential=ASIAINNER/"));
  EXPECT_EQ(FindHeader(reqs[2].headers, "X-Amz-Security-Token").value_or(""), kToken);
}

TEST_F(AwsCredentialSourcesTest, IdentityCenter) {
  ScopedFakeEnv clock;  // 2023-11-14T22:13:20Z
  TestHttpServer portal;
  env_.Set("AWS_ENDPOINT_URL_SSO", portal.url());
  EXPECT_EQ(SsoCacheKey("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  home_.Write(".aws/config",
              "[profile dev]\nsso_session = corp\nsso_account_id = 111122223333\n"
              "sso_role_name = Deploy Role\n"
              "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n"
              "[profile old]\nsso_start_url = https://old.awsapps.com/start\nsso_region = us-east-1\n"
              "sso_account_id = 444455556666\nsso_role_name = Admin\n"
              "[profile ghost]\nsso_session = nowhere\nsso_account_id = 1\nsso_role_name = r\n"
              "[profile partial]\nsso_session = corp\n"
              "[profile clash]\nsso_session = corp\nsso_region = us-west-2\nsso_account_id = 1\n"
              "sso_role_name = r\n");
  struct Case {
    const char* profile;
    const char* token_file;  // the text whose SHA-1 names the cache file; "" for none
    const char* expires;
    const char* want;        // the access key, or a part of the error text
  } cases[] = {
      {"dev", "corp", "2023-11-14T23:00:00Z", "SSOKEY"},
      {"old", "https://old.awsapps.com/start", "2023-11-14T23:00:00UTC", "SSOKEY"},
      {"dev", "", "", "token of profile dev is missing"},
      {"dev", "corp", "2023-11-14T22:13:20Z",
       "has expired; run `aws sso login --sso-session corp` to sign in again"},
      {"old", "https://old.awsapps.com/start", "2023-11-01T00:00:00Z",
       "has expired; run `aws sso login --profile old` to sign in again"},
      {"dev", "corp", "yesterday", "token of profile dev cannot be read"},
      {"ghost", "", "", "the sso-session \"nowhere\" it names does not exist"},
      {"partial", "", "", "IAM Identity Center settings lack sso_account_id, sso_role_name"},
      {"clash", "", "", "sso_region differs between the profile and its sso-session \"corp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.expires);
    std::filesystem::remove_all(home_.path() / ".aws/sso");
    if (*c.token_file) WriteSsoToken(c.token_file, c.expires);
    env_.Set("AWS_PROFILE", c.profile);
    size_t before = portal.requests().size();
    portal.Push({200, {}, "{\"roleCredentials\":{\"accessKeyId\":\"SSOKEY\",\"secretAccessKey\":\"" +
                              std::string(kSecret) + "\",\"sessionToken\":\"t\",\"expiration\":1700003600000}}"});
    auto out = Resolve();
    if (std::string(c.want) == "SSOKEY") {
      ASSERT_TRUE(out.ok()) << out.error().Text();
      EXPECT_EQ(out.value().credentials.access_key_id, "SSOKEY");
      EXPECT_EQ(out.value().expiration,
                std::chrono::system_clock::time_point(std::chrono::seconds(1700003600)));
      auto req = portal.requests().at(before);
      EXPECT_EQ(req.method, "GET");
      EXPECT_EQ(req.target, std::string(c.profile) == "dev"
                                ? "/federation/credentials?role_name=Deploy%20Role&account_id=111122223333"
                                : "/federation/credentials?role_name=Admin&account_id=444455556666");
      EXPECT_EQ(FindHeader(req.headers, "x-amz-sso_bearer_token").value_or(""), kToken);
      EXPECT_FALSE(FindHeader(req.headers, "Authorization"));
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_THAT(out.error().Text(), HasSubstr(c.want));
      EXPECT_THAT(out.error().Text(), Not(HasSubstr(kToken)));
      EXPECT_EQ(portal.requests().size(), before);
      // The unused answer is taken by a request of nobody: start the next case clean.
      portal.Push({});
    }
  }
}

TEST_F(AwsCredentialSourcesTest, IdentityCenterPortalRefuses) {
  ScopedFakeEnv clock;
  TestHttpServer portal;
  env_.Set("AWS_ENDPOINT_URL_SSO", portal.url());
  home_.Write(".aws/config",
              "[default]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = r\n"
              "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n");
  WriteSsoToken("corp", "2099-01-01T00:00:00Z");
  portal.Push({401, {{"x-amzn-ErrorType", "UnauthorizedException"}},
               "{\"message\":\"Session token not found or invalid\"}"});
  auto out = Resolve();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().code, "UnauthorizedException");
  EXPECT_THAT(out.error().Text(), HasSubstr("run `aws sso login --sso-session corp`"));
  EXPECT_THAT(out.error().Text(), Not(HasSubstr(kToken)));
}

TEST(AwsContainerUrlTest, Hosts) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080/creds", true},   {"http://127.1.2.3/x", true},
      {"http://localhost/x", true},            {"http://[::1]:9/x", true},
      {"http://169.254.170.2/v2/x", true},     {"http://169.254.170.23/v1/x", true},
      {"http://[fd00:ec2::23]/v1/x", true},    {"https://creds.example.com/x", true},
      {"http://creds.example.com/x", false},   {"http://169.254.169.254/x", false},
      {"http://10.0.0.1/x", false},            {"http://127.0.0.1@evil.example/x", false},
      {"ftp://127.0.0.1/x", false},            {"127.0.0.1/x", false},
      {"http://[fd00:ec2::24]/x", false},      {"http://localhost.evil.example/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckContainerCredentialsUrl(c.url).empty(), c.ok) << c.url;
  }
}

TEST_F(AwsCredentialSourcesTest, ContainerCredentials) {
  ScopedFakeEnv clock;
  TestHttpServer s;
  env_.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", s.url() + "/v1/credentials");
  env_.Set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "env-token");
  s.Push({200, {}, CredJson("CONTAINERKEY", "2099-01-01T00:00:00Z")});
  ContainerProvider p;
  auto out = p.Retrieve();
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out.value().credentials.session_token, kToken);
  EXPECT_EQ(s.requests().at(0).target, "/v1/credentials");
  EXPECT_EQ(FindHeader(s.requests().at(0).headers, "Authorization").value_or(""), "env-token");

  // The token file wins over the variable and is read again for every fetch.
  home_.Write("token", "file-token-1\n");
  env_.Set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", (home_.path() / "token").string());
  s.Push({200, {}, CredJson("K")});
  ASSERT_TRUE(p.Retrieve().ok());
  home_.Write("token", "file-token-2");
  s.Push({200, {}, CredJson("K")});
  ASSERT_TRUE(p.Retrieve().ok());
  EXPECT_EQ(FindHeader(s.requests().at(1).headers, "Authorization").value_or(""), "file-token-1");
  EXPECT_EQ(FindHeader(s.requests().at(2).headers, "Authorization").value_or(""), "file-token-2");

  // A 500 is tried again (after a pause on the fake clock); a 4xx is not; the body (which may
  // hold a secret) is never repeated.
  s.Push({500, {}, ""});
  s.Push({200, {}, CredJson("AFTER500")});
  auto retried = p.Retrieve();
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(retried.value().credentials.access_key_id, "AFTER500");
  EXPECT_EQ(clock->sleeps().size(), 1u);
  s.Push({403, {}, std::string("denied ") + kSecret});
  auto denied = p.Retrieve();
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Text(), "ContainerCredentialsError: the container credentials endpoint " +
                                       s.url() + "/v1/credentials answered status 403");
  s.Push({200, {}, std::string("{\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"") + kSecret});
  auto bad = p.Retrieve();
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), HasSubstr("something other than a JSON object"));
  EXPECT_THAT(bad.error().Text(), Not(HasSubstr(kSecret)));

  // Refusals before any request.
  size_t sent = s.requests().size();
  home_.Write("token", "line\nbreak");
  EXPECT_THAT(p.Retrieve().error().Text(), HasSubstr("authorization token holds a line break"));
  env_.Set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", (home_.path() / "missing").string());
  auto unreadable = p.Retrieve();
  EXPECT_THAT(unreadable.error().Text(), HasSubstr("cannot read the file named by AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"));
  EXPECT_THAT(unreadable.error().Text(), Not(HasSubstr("env-token")));
  env_.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://creds.example.com/x");
  auto refused = p.Retrieve();
  EXPECT_EQ(refused.error().code, "ContainerCredentialsError");
  EXPECT_THAT(refused.error().Text(), HasSubstr("is refused: over http its host must be"));
  env_.Set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "v2/creds");
  EXPECT_THAT(p.Retrieve().error().Text(), HasSubstr("must begin with \"/\""));
  EXPECT_EQ(s.requests().size(), sent);
}

TEST_F(AwsCredentialSourcesTest, InstanceMetadata) {
  TestHttpServer s;
  env_.Set("AWS_EC2_METADATA_DISABLED", "false");
  env_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", s.url() + "/");
  Profile none;
  {
    ScriptImds(s, "IMDSKEY");
    ImdsProvider p(none);
    auto out = p.Retrieve();
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(out.value().credentials.access_key_id, "IMDSKEY");
    EXPECT_EQ(out.value().provider, "EC2RoleProvider");
    auto r = s.requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].method + " " + r[0].target, "PUT /latest/api/token");
    EXPECT_EQ(FindHeader(r[0].headers, "X-aws-ec2-metadata-token-ttl-seconds").value_or(""), "21600");
    EXPECT_EQ(r[1].method + " " + r[1].target, "GET /latest/meta-data/iam/security-credentials/");
    EXPECT_EQ(r[2].target, "/latest/meta-data/iam/security-credentials/web-role");
    EXPECT_EQ(FindHeader(r[2].headers, "X-aws-ec2-metadata-token").value_or(""), "imds-session-token");
  }
  // Token refused (403, 404, 405): IMDSv1, without the token header.
  for (int status : {403, 404, 405}) {
    TestHttpServer v1;
    env_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", v1.url());
    v1.Push({status, {}, ""});
    v1.Push({200, {}, "web-role"});
    v1.Push({200, {}, CredJson("V1KEY")});
    auto out = ImdsProvider(none).Retrieve();
    ASSERT_TRUE(out.ok()) << status << " " << out.error().Text();
    EXPECT_EQ(out.value().credentials.access_key_id, "V1KEY");
    EXPECT_FALSE(FindHeader(v1.requests().at(2).headers, "X-aws-ec2-metadata-token"));
  }
  // ...unless the fallback is disabled, by the environment or the profile.
  Profile v1off;
  v1off.values["ec2_metadata_v1_disabled"] = "true";
  for (bool by_env : {true, false}) {
    TestHttpServer v1;
    env_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", v1.url());
    env_.Set("AWS_EC2_METADATA_V1_DISABLED", by_env ? "true" : "false");
    v1.Push({403, {}, ""});
    auto out = ImdsProvider(by_env ? none : v1off).Retrieve();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code, "NoCredentials");
    EXPECT_THAT(out.error().message, HasSubstr("IMDSv1 fallback is disabled"));
    EXPECT_EQ(v1.requests().size(), 1u);
  }
  env_.Set("AWS_EC2_METADATA_V1_DISABLED", "false");
  // No role attached; an unsuccessful Code; switched off (no request at all).
  {
    TestHttpServer t;
    env_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", t.url());
    t.Push({200, {}, "tok"});
    t.Push({404, {}, ""});
    EXPECT_THAT(ImdsProvider(none).Retrieve().error().message, HasSubstr("the instance has no IAM role"));
    t.Push({200, {}, "tok"});
    t.Push({200, {}, "web-role"});
    t.Push({200, {}, "{\"Code\":\"AssumeRoleUnauthorizedAccess\"}"});
    EXPECT_THAT(ImdsProvider(none).Retrieve().error().message,
                HasSubstr("answered with Code AssumeRoleUnauthorizedAccess"));
    size_t sent = t.requests().size();
    env_.Set("AWS_EC2_METADATA_DISABLED", "TRUE");
    EXPECT_EQ(ImdsProvider(none).Retrieve().error().message, "AWS_EC2_METADATA_DISABLED is true");
    EXPECT_EQ(t.requests().size(), sent);
  }
}

TEST_F(AwsCredentialSourcesTest, WorkstationWithoutMetadataEndsFast) {
  // Nothing listens on the metadata port: the chain ends at once with NoCredentialProviders.
  env_.Set("AWS_EC2_METADATA_DISABLED", "false");
  env_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()));
  auto start = std::chrono::steady_clock::now();
  auto out = Resolve();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().code, "NoCredentialProviders");
  EXPECT_THAT(out.error().Text(), HasSubstr("EC2RoleProvider: no answer from the instance metadata service"));
  EXPECT_LT(took, std::chrono::milliseconds(500));
}

TEST_F(AwsCredentialSourcesTest, LongLivedClientRefreshesAheadOfExpiry) {
  // A client on the fake clock whose credentials come from the container endpoint: they are
  // fetched once, kept until 15 minutes before they expire, then fetched again.
  ScopedFakeEnv clock;  // 2023-11-14T22:13:20Z
  TestHttpServer creds, service;
  env_.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", creds.url());
  env_.Set("AWS_ENDPOINT_URL", service.url());
  creds.Push({200, {}, CredJson("FIRSTKEY", "2023-11-14T23:13:20Z")});   // an hour ahead
  creds.Push({200, {}, CredJson("SECONDKEY", "2023-11-14T23:18:20Z")});  // 20 minutes after it
  creds.Push({500, {}, ""});
  creds.Push({500, {}, ""});
  creds.Push({500, {}, ""});
  auto client = NewClient(Service::kAcm, "us-east-1");
  ASSERT_TRUE(client.ok());
  auto call = [&] {
    auto out = client.value()->CallJson("ListCertificates", nlohmann::json::object());
    return out.ok() ? FindHeader(service.requests().back().headers, "Authorization").value_or("")
                    : out.error().Text();
  };
  EXPECT_THAT(call(), HasSubstr("Credential=FIRSTKEY/"));
  clock->Advance(std::chrono::minutes(44));
  EXPECT_THAT(call(), HasSubstr("Credential=FIRSTKEY/"));
  EXPECT_EQ(creds.requests().size(), 1u);
  clock->Advance(std::chrono::minutes(1));  // 15 minutes before expiry
  EXPECT_THAT(call(), HasSubstr("Credential=SECONDKEY/"));
  EXPECT_EQ(creds.requests().size(), 2u);
  // SECONDKEY lives 20 minutes from now: kept for half of that, then fetched again. The
  // refresh fails, so the credentials still valid serve on...
  clock->Advance(std::chrono::minutes(9));
  EXPECT_THAT(call(), HasSubstr("Credential=SECONDKEY/"));
  EXPECT_EQ(creds.requests().size(), 2u);
  clock->Advance(std::chrono::minutes(1));
  EXPECT_THAT(call(), HasSubstr("Credential=SECONDKEY/"));
  EXPECT_EQ(creds.requests().size(), 5u);  // one fetch of three attempts
  // ...until they expire; then the failure is the request's.
  clock->Advance(std::chrono::minutes(11));
  creds.Push({403, {}, ""});
  EXPECT_THAT(call(), HasSubstr("ContainerCredentialsError"));
  EXPECT_EQ(service.requests().size(), 5u);
}

}  // namespace
}  // namespace wexil::aws
