// Credentials from IAM Identity Center (AWS SSO) for a profile of the config file:
//
//   [profile dev]                      [profile old]              (legacy form)
//   sso_session = my-sso               sso_start_url = https://my.awsapps.com/start
//   sso_account_id = 111122223333      sso_region = us-east-1
//   sso_role_name = Deployer           sso_account_id = 111122223333
//   [sso-session my-sso]               sso_role_name = Deployer
//   sso_start_url = https://my.awsapps.com/start
//   sso_region = us-east-1
//
// The access token that `aws sso login` left in ~/.aws/sso/cache/SHA1.json (SHA1: the lower-case
// hex SHA-1 of the session's name, or of the start URL in the legacy form) is exchanged for role
// credentials through the portal's GetRoleCredentials:
//   GET https://portal.sso.REGION.amazonaws.com/federation/credentials
//       ?role_name=ROLE&account_id=ACCOUNT   with header x-amz-sso_bearer_token: TOKEN
// (AWS_ENDPOINT_URL_SSO, else AWS_ENDPOINT_URL, replaces the portal's URL). A token that is
// missing, unreadable or expired ends the chain with code "SSOTokenError" and a message that
// names the `aws sso login` command to run; the token is never put in an error.
#ifndef WEXIL_AWS_SSO_H_
#define WEXIL_AWS_SSO_H_

#include <string>

#include "aws/credentials.h"
#include "aws/shared_config.h"

namespace wexil::aws {

// Whether the profile has any IAM Identity Center setting (sso_session, sso_start_url,
// sso_region, sso_account_id, sso_role_name).
bool HasSsoSettings(const Profile& profile);

class SsoProvider : public CredentialsProvider {
 public:
  // Reads the profile's settings (and its sso-session section) from `config`; a setting that
  // is missing or contradicts the session is reported by Retrieve.
  SsoProvider(const SharedConfig& config, const Profile& profile);
  std::string Name() const override { return "SSOProvider"; }
  Outcome<ProvidedCredentials> Retrieve() override;

 private:
  std::string profile_;
  std::string session_;  // "" in the legacy form
  std::string start_url_;
  std::string region_;
  std::string account_id_;
  std::string role_name_;
  std::string ca_bundle_;
  std::optional<ServiceError> config_error_;
};

// The lower-case hex SHA-1 of `text`: the name of a token's cache file, without ".json".
std::string SsoCacheKey(const std::string& text);

}  // namespace wexil::aws

#endif  // WEXIL_AWS_SSO_H_
