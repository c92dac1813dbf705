#include "aws/assume_role.h"

#include <algorithm>
#include <vector>

#include "aws/client.h"
#include "aws/container_credentials.h"
#include "aws/imds.h"
#include "aws/remote_credentials.h"
#include "aws/sso.h"
#include "env.h"

namespace wexil::aws {
namespace {

constexpr char kConfigCode[] = "SharedConfigAssumeRoleError";

// Fails every Retrieve with one configuration error.
class ErrorProvider : public CredentialsProvider {
 public:
  explicit ErrorProvider(ServiceError error) : error_(std::move(error)) {}
  std::string Name() const override { return "SharedConfigProvider"; }
  Outcome<ProvidedCredentials> Retrieve() override { return error_; }

 private:
  ServiceError error_;
};

// Hands out credentials already fetched (the STS client's).
class FixedProvider : public CredentialsProvider {
 public:
  explicit FixedProvider(ProvidedCredentials c) : c_(std::move(c)) {}
  std::string Name() const override { return c_.provider; }
  Outcome<ProvidedCredentials> Retrieve() override { return c_; }

 private:
  ProvidedCredentials c_;
};

std::unique_ptr<CredentialsProvider> Error(std::string message) {
  return std::make_unique<ErrorProvider>(ServiceError::Local(kConfigCode, std::move(message)));
}

bool HasStaticKeys(const Profile& p) {
  return !p.Get("aws_access_key_id").empty() && !p.Get("aws_secret_access_key").empty();
}

std::string StsRegion(const SharedConfig& config) {
  for (const char* v : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (std::string r = GetEnvVar(v); !r.empty()) return r;
  }
  std::string r = config.SelectedProfile().Get("region");
  return r.empty() ? "us-east-1" : r;
}

// A profile that names no role (or a source whose static keys come first).
std::unique_ptr<CredentialsProvider> PlainProfile(const SharedConfig& config, const Profile& p) {
  std::vector<std::unique_ptr<CredentialsProvider>> chain;
  if (HasSsoSettings(p)) chain.push_back(std::make_unique<SsoProvider>(config, p));
  chain.push_back(std::make_unique<ProfileProvider>(p));
  if (chain.size() == 1) return std::move(chain[0]);
  return std::make_unique<ChainProvider>(std::move(chain));
}

std::unique_ptr<CredentialsProvider> RoleProfile(const SharedConfig& config, const Profile& p,
                                                 std::vector<std::string>* visited) {
  visited->push_back(p.name);
  const std::string who = "profile " + p.name + ": ";
  if (!p.Get("mfa_serial").empty()) {
    return Error(who + "role_arn with mfa_serial is not supported (this tool cannot ask for an "
                       "MFA code); use credentials that need no code");
  }
  const std::string source_profile = p.Get("source_profile");
  const std::string credential_source = p.Get("credential_source");
  if (!source_profile.empty() && !credential_source.empty()) {
    return Error(who + "role_arn with both source_profile and credential_source; give only one");
  }
  if (source_profile.empty() && credential_source.empty()) {
    return Error(who + "role_arn needs source_profile or credential_source");
  }
  AssumeRoleParams params;
  params.profile = p.name;
  params.role_arn = p.Get("role_arn");
  params.session_name = p.Get("role_session_name");
  params.external_id = p.Get("external_id");
  params.region = StsRegion(config);
  if (std::string d = p.Get("duration_seconds"); !d.empty()) {
    if (d.size() > 6 || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Error(who + "duration_seconds \"" + d + "\" is not a whole number of seconds");
    }
    params.duration_seconds = std::stoi(d);
  }

  std::unique_ptr<CredentialsProvider> source;
  if (!credential_source.empty()) {
    if (credential_source == "Environment") {
      source = std::make_unique<EnvProvider>();
    } else if (credential_source == "Ec2InstanceMetadata") {
      source = std::make_unique<ImdsProvider>(config.SelectedProfile());
    } else if (credential_source == "EcsContainer") {
      source = std::make_unique<ContainerProvider>();
    } else {
      return Error(who + "credential_source \"" + credential_source +
                   "\" is not one of Environment, Ec2InstanceMetadata, EcsContainer");
    }
  } else {
    Profile s = config.GetProfile(source_profile);
    if (!s.found) {
      return Error(who + "source_profile \"" + source_profile + "\" does not exist");
    }
    bool seen = std::find(visited->begin(), visited->end(), s.name) != visited->end();
    if (seen && !(s.name == p.name && HasStaticKeys(s))) {
      std::string path;
      for (const auto& v : *visited) path += v + " -> ";
      return Error(who + "source_profile makes a loop: " + path + s.name);
    }
    if (HasStaticKeys(s)) {
      source = std::make_unique<ProfileProvider>(s);
    } else if (!s.Get("role_arn").empty()) {
      source = RoleProfile(config, s, visited);
    } else {
      source = PlainProfile(config, s);
    }
  }
  return std::make_unique<AssumeRoleProvider>(std::move(params), std::move(source));
}

}  // namespace

Outcome<ProvidedCredentials> AssumeRoleProvider::Retrieve() {
  const std::string what = "assume role " + params_.role_arn + " (profile " + params_.profile + ")";
  Outcome<ProvidedCredentials> src = source_->Retrieve();
  if (!src.ok()) {
    ServiceError e = src.error();
    if (e.code == "NoCredentials") {
      return ServiceError::Local("NoCredentialProviders",
                                 "no source credentials to " + what, e.message);
    }
    return e;
  }
  ClientOptions options;
  options.region = params_.region;
  options.credentials = std::make_unique<FixedProvider>(std::move(src).value());
  Outcome<std::unique_ptr<Client>> sts = NewClient(Service::kSts, std::move(options));
  if (!sts.ok()) return sts.error();

  Request req;
  req.operation = "AssumeRole";
  std::string session = params_.session_name;
  if (session.empty()) {
    session = "wexil-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                            GetEnv()->Now().time_since_epoch())
                                            .count());
  }
  req.members = {{"RoleArn", params_.role_arn},
                 {"RoleSessionName", session},
                 {"DurationSeconds", std::to_string(params_.duration_seconds)}};
  if (!params_.external_id.empty()) req.members["ExternalId"] = params_.external_id;
  Outcome<Response> out = sts.value()->Call(req);
  if (!out.ok()) {
    ServiceError e = out.error();
    e.message = "failed to " + what + ": " + e.message;
    return e;
  }
  // The answer holds the secret: no error below repeats any of it.
  const Response& r = out.value();
  ProvidedCredentials pc;
  pc.credentials = {r.Text("AssumeRoleResult/Credentials/AccessKeyId"),
                    r.Text("AssumeRoleResult/Credentials/SecretAccessKey"),
                    r.Text("AssumeRoleResult/Credentials/SessionToken")};
  pc.provider = Name();
  if (pc.credentials.access_key_id.empty() || pc.credentials.secret_access_key.empty()) {
    return ServiceError::Local("AssumeRoleError", "the answer to " + what + " holds no credentials");
  }
  std::string exp = r.Text("AssumeRoleResult/Credentials/Expiration");
  if (!exp.empty()) {
    pc.expiration = ParseIso8601(exp);
    if (!pc.expiration) {
      return ServiceError::Local("AssumeRoleError",
                                 "the answer to " + what + " has an unreadable Expiration");
    }
  }
  return pc;
}

std::unique_ptr<CredentialsProvider> ProfileCredentialsProvider(const SharedConfig& config,
                                                                const std::string& name) {
  Profile p = config.GetProfile(name);
  if (!p.Get("role_arn").empty()) {
    std::vector<std::string> visited;
    return RoleProfile(config, p, &visited);
  }
  return PlainProfile(config, p);
}

}  // namespace wexil::aws
