// Container credentials (ECS tasks, EKS Pod Identity): an HTTP endpoint named by the
// environment, read afresh at every Retrieve:
//   AWS_CONTAINER_CREDENTIALS_RELATIVE_URI  a path on http://169.254.170.2 (takes precedence);
//   AWS_CONTAINER_CREDENTIALS_FULL_URI      a whole URL. Over http its host must be a loopback
//       address (127.0.0.0/8, ::1, "localhost") or a container host (169.254.170.2,
//       169.254.170.23, fd00:ec2::23); any other host is refused, so that the credentials
//       request (and its authorization token) never goes in the clear to an arbitrary host.
//       Over https any host is allowed.
//   AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE  a file whose content is sent as the Authorization
//       header (read at every Retrieve, since the platform rotates it); else
//   AWS_CONTAINER_AUTHORIZATION_TOKEN       the header's value itself.
// With neither URI variable set the provider has none ("NoCredentials"); every other failure
// ends the chain (code "ContainerCredentialsError"). The token is never put in an error.
#ifndef WEXIL_AWS_CONTAINER_CREDENTIALS_H_
#define WEXIL_AWS_CONTAINER_CREDENTIALS_H_

#include <string>

#include "aws/credentials.h"

namespace wexil::aws {

class ContainerProvider : public CredentialsProvider {
 public:
  std::string Name() const override { return "ContainerProvider"; }
  Outcome<ProvidedCredentials> Retrieve() override;
};

// Whether a FULL_URI may be used: "" when it may, else the reason it is refused.
std::string CheckContainerCredentialsUrl(const std::string& url);

}  // namespace wexil::aws

#endif  // WEXIL_AWS_CONTAINER_CREDENTIALS_H_
