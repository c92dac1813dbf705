// Credentials of the EC2 instance's IAM role, from the instance metadata service (IMDS).
//
// IMDSv2 first: PUT /latest/api/token (X-aws-ec2-metadata-token-ttl-seconds), then the GETs
// below with X-aws-ec2-metadata-token. When the token request is refused (403, 404, 405) or
// gets no answer, the GETs go without a token (IMDSv1), unless that fallback is disabled by
// AWS_EC2_METADATA_V1_DISABLED=true or the profile's ec2_metadata_v1_disabled = true.
//   GET /latest/meta-data/iam/security-credentials/       the role's name
//   GET /latest/meta-data/iam/security-credentials/ROLE   the credentials (JSON)
// AWS_EC2_METADATA_DISABLED=true skips the service. The endpoint is
// AWS_EC2_METADATA_SERVICE_ENDPOINT, else the profile's ec2_metadata_service_endpoint, else
// http://169.254.169.254 (http://[fd00:ec2::254] when AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE or
// the profile's ec2_metadata_service_endpoint_mode is IPv6).
//
// Every request has a 1-second connect time-out and one attempt, so that a machine without the
// service (a workstation) finds out at once. Every failure means "NoCredentials": the chain
// ends with NoCredentialProviders, naming the reason.
#ifndef WEXIL_AWS_IMDS_H_
#define WEXIL_AWS_IMDS_H_

#include <string>

#include "aws/credentials.h"
#include "aws/shared_config.h"

namespace wexil::aws {

class ImdsProvider : public CredentialsProvider {
 public:
  // `profile`: the selected profile, for its ec2_metadata_* settings.
  explicit ImdsProvider(const Profile& profile);
  std::string Name() const override { return "EC2RoleProvider"; }
  Outcome<ProvidedCredentials> Retrieve() override;

 private:
  std::string profile_endpoint_;
  std::string profile_endpoint_mode_;
  bool profile_v1_disabled_ = false;
};

}  // namespace wexil::aws

#endif  // WEXIL_AWS_IMDS_H_
