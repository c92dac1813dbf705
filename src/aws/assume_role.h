// Credentials of a named profile of the shared files, and STS AssumeRole for profiles that
// name a role:
//
//   [profile deploy]
//   role_arn = arn:aws:iam::123456789012:role/Deployer
//   source_profile = base            (or: credential_source = Environment | Ec2InstanceMetadata
//                                     | EcsContainer)
//   role_session_name = me           (default "wexil-" + the current Unix time)
//   external_id = ...                (optional)
//   duration_seconds = 3600          (default)
//
// The source profile gives its static keys when it has them (a profile may name itself as its
// source to use its own keys); otherwise, when it names a role too, that role is assumed first
// (role chains); otherwise its IAM Identity Center settings, static keys or credential_process.
// A chain that comes back to a profile already on it is refused. mfa_serial is refused: this
// tool cannot ask for a code. STS is reached through a client of its own (AWS_ENDPOINT_URL_STS
// honoured), in the region of AWS_REGION, AWS_DEFAULT_REGION or the selected profile, else
// us-east-1.
//
// Configuration errors are reported by Retrieve (code "SharedConfigAssumeRoleError"), so that
// they show as the failure of the first request, like missing credentials.
#ifndef WEXIL_AWS_ASSUME_ROLE_H_
#define WEXIL_AWS_ASSUME_ROLE_H_

#include <memory>
#include <string>

#include "aws/credentials.h"
#include "aws/shared_config.h"

namespace wexil::aws {

struct AssumeRoleParams {
  std::string profile;  // the profile that names the role, for messages
  std::string role_arn;
  std::string session_name;  // "" for the default
  std::string external_id;
  int duration_seconds = 3600;
  std::string region;  // of the STS client
};

// Assumes a role with the credentials of `source`. When the source has none, that is an error
// of this provider, not "NoCredentials": the profile asked for this role.
class AssumeRoleProvider : public CredentialsProvider {
 public:
  AssumeRoleProvider(AssumeRoleParams params, std::unique_ptr<CredentialsProvider> source)
      : params_(std::move(params)), source_(std::move(source)) {}
  std::string Name() const override { return "AssumeRoleProvider"; }
  Outcome<ProvidedCredentials> Retrieve() override;

 private:
  AssumeRoleParams params_;
  std::unique_ptr<CredentialsProvider> source_;
};

// The credentials of profile `name` of `config`: AssumeRole when it names role_arn, else IAM
// Identity Center when it has such settings, else its static keys or credential_process.
std::unique_ptr<CredentialsProvider> ProfileCredentialsProvider(const SharedConfig& config,
                                                                const std::string& name);

}  // namespace wexil::aws

#endif  // WEXIL_AWS_ASSUME_ROLE_H_
