#include "aws/imds.h"

#include <strings.h>

#include "aws/remote_credentials.h"
#include "aws/sigv4.h"

namespace wexil::aws {
namespace {

constexpr char kCredentialsPath[] = "/latest/meta-data/iam/security-credentials/";

}  // namespace

ImdsProvider::ImdsProvider(const Profile& profile)
    : profile_endpoint_(profile.Get("ec2_metadata_service_endpoint")),
      profile_endpoint_mode_(profile.Get("ec2_metadata_service_endpoint_mode")),
      profile_v1_disabled_(IsTrue(profile.Get("ec2_metadata_v1_disabled"))) {}

Outcome<ProvidedCredentials> ImdsProvider::Retrieve() {
  if (IsTrue(GetEnvVar("AWS_EC2_METADATA_DISABLED"))) {
    return NoCredentials("AWS_EC2_METADATA_DISABLED is true");
  }
  std::string endpoint = GetEnvVar("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint.empty()) endpoint = profile_endpoint_;
  if (endpoint.empty()) {
    std::string mode = GetEnvVar("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
    if (mode.empty()) mode = profile_endpoint_mode_;
    endpoint = strcasecmp(mode.c_str(), "IPv6") == 0 ? "http://[fd00:ec2::254]"
                                                      : "http://169.254.169.254";
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  const bool v1_disabled =
      IsTrue(GetEnvVar("AWS_EC2_METADATA_V1_DISABLED")) || profile_v1_disabled_;

  TransportOptions topt;
  topt.connect_timeout = std::chrono::milliseconds(1000);
  topt.read_timeout = std::chrono::seconds(1);
  Transport transport(topt);
  const std::string where = "the instance metadata service at " + endpoint;

  HttpRequest token_req;
  token_req.method = "PUT";
  token_req.url = endpoint + "/latest/api/token";
  token_req.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}};
  HttpResponse resp;
  TransportError terr;
  std::string token;
  if (FetchWithAttempts(transport, token_req, 1, &resp, &terr)) {
    if (resp.status == 200 && !resp.body.empty()) {
      token = resp.body;
    } else if (resp.status != 403 && resp.status != 404 && resp.status != 405) {
      return NoCredentials(where + " refused a session token (status " +
                           std::to_string(resp.status) + ")");
    }
  }
  if (token.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    return NoCredentials(where + " sent a session token that holds a line break");
  }
  if (token.empty() && v1_disabled) {
    return NoCredentials(where + " gave no session token (" +
                         (resp.status ? "status " + std::to_string(resp.status) : terr.message) +
                         ") and the IMDSv1 fallback is disabled");
  }

  auto get = [&](const std::string& path) {
    HttpRequest r;
    r.method = "GET";
    r.url = endpoint + path;
    if (!token.empty()) r.headers.emplace_back("X-aws-ec2-metadata-token", token);
    resp = HttpResponse();
    return FetchWithAttempts(transport, r, 1, &resp, &terr);
  };
  if (!get(kCredentialsPath)) return NoCredentials("no answer from " + where + ": " + terr.message);
  if (resp.status == 404) return NoCredentials("the instance has no IAM role (" + where + ")");
  if (resp.status != 200) {
    return NoCredentials(where + " answered status " + std::to_string(resp.status));
  }
  std::string role = resp.body.substr(0, resp.body.find_first_of("\r\n"));
  if (role.empty() || role.find('/') != std::string::npos) {
    return NoCredentials(where + " named no usable IAM role");
  }
  if (!get(std::string(kCredentialsPath) + UriEncode(role, false))) {
    return NoCredentials("no answer from " + where + ": " + terr.message);
  }
  if (resp.status != 200) {
    return NoCredentials(where + " answered status " + std::to_string(resp.status) +
                         " for the credentials of role " + role);
  }
  Outcome<ProvidedCredentials> out =
      CredentialsFromJsonDocument(resp.body, Name(), "NoCredentials", where);
  return out;
}

}  // namespace wexil::aws
