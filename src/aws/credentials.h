// Where a client's credentials come from: a chain of providers, asked in order. The default
// chain, in the AWS SDKs' order:
//   1. the environment (AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY [+ AWS_SESSION_TOKEN]);
//   2. the selected profile: role_arn (STS AssumeRole, aws/assume_role.h), else IAM Identity
//      Center (aws/sso.h), else the credentials file's static keys, else credential_process,
//      else the config file's static keys (a profile that AWS_PROFILE names must exist: see
//      LoadSharedConfig());
//   3. container credentials (aws/container_credentials.h);
//   4. EC2 instance metadata (aws/imds.h).
#ifndef WEXIL_AWS_CREDENTIALS_H_
#define WEXIL_AWS_CREDENTIALS_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aws/error.h"
#include "aws/shared_config.h"
#include "aws/sigv4.h"

namespace wexil::aws {

struct ProvidedCredentials {
  Credentials credentials;
  std::string provider;  // "EnvProvider", "SharedCredentialsProvider", "ProcessProvider"
  // When the credentials stop being valid; nullopt: never.
  std::optional<std::chrono::system_clock::time_point> expiration;
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual std::string Name() const = 0;
  // Credentials, or an error. The code "NoCredentials" means "this source has none; ask the
  // next one"; any other error ends the chain with that error.
  virtual Outcome<ProvidedCredentials> Retrieve() = 0;
};

// Asks each provider in turn; the first that has credentials wins. When none has any, the
// error has code "NoCredentialProviders".
class ChainProvider : public CredentialsProvider {
 public:
  explicit ChainProvider(std::vector<std::unique_ptr<CredentialsProvider>> providers)
      : providers_(std::move(providers)) {}
  std::string Name() const override { return "ChainProvider"; }
  Outcome<ProvidedCredentials> Retrieve() override;

 private:
  std::vector<std::unique_ptr<CredentialsProvider>> providers_;
};

// AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY) + AWS_SECRET_ACCESS_KEY (or AWS_SECRET_KEY), with
// AWS_SESSION_TOKEN. Read when Retrieve is called; has none unless both keys are non-empty.
class EnvProvider : public CredentialsProvider {
 public:
  std::string Name() const override { return "EnvProvider"; }
  Outcome<ProvidedCredentials> Retrieve() override;
};

// The selected profile of the shared files, in the AWS CLI's order: aws_access_key_id +
// aws_secret_access_key (+ aws_session_token) of the credentials file, else credential_process,
// else the same keys of the config file. The two keys are taken from one file, never one from
// each.
class ProfileProvider : public CredentialsProvider {
 public:
  explicit ProfileProvider(Profile profile) : profile_(std::move(profile)) {}
  std::string Name() const override { return "SharedCredentialsProvider"; }
  Outcome<ProvidedCredentials> Retrieve() override;

 private:
  Profile profile_;
};

// Runs a credential_process command line. The text is split into words as the AWS CLI does
// (POSIX shell quoting rules: quotes and backslashes, no expansion of any kind) and run
// directly, without a shell. Its standard output must be JSON of Version 1; its standard error
// goes to ours. Errors never repeat the process's output.
Outcome<ProvidedCredentials> RunCredentialProcess(const std::string& command_line);
// What RunCredentialProcess makes of a process's standard output: a JSON object with Version 1,
// AccessKeyId and SecretAccessKey (both non-empty), and optionally SessionToken and an
// Expiration in ISO 8601. No error text repeats any part of `output`.
Outcome<ProvidedCredentials> ParseCredentialProcessOutput(const std::string& output);
// Splits a command line as above. Returns false on an unterminated quote or trailing backslash.
bool SplitCommandLine(const std::string& line, std::vector<std::string>* words);

// The chain described at the top, for the shared files read at client set-up.
std::unique_ptr<CredentialsProvider> DefaultCredentialsChain(const SharedConfig& config);

// The error by which a provider says "this source has none; ask the next one".
ServiceError NoCredentials(std::string why);

// "2026-12-17T01:02:03Z" (fractional seconds and "+00:00" accepted); nullopt when unreadable.
std::optional<std::chrono::system_clock::time_point> ParseIso8601(const std::string& s);

// Caches one provider's credentials for a client's lifetime. Credentials with an expiration are
// fetched again 15 minutes before it (or half their lifetime before it, for credentials that
// live less than 30 minutes, so that short-lived ones are not fetched for every request). When
// that early refresh fails, the cached credentials serve until they expire, and the refresh is
// tried again at most once a minute. Thread-safe: the uploader's workers share one.
class CredentialsCache {
 public:
  explicit CredentialsCache(std::unique_ptr<CredentialsProvider> provider)
      : provider_(std::move(provider)) {}
  Outcome<Credentials> Get();

 private:
  std::mutex mu_;
  std::unique_ptr<CredentialsProvider> provider_;
  std::optional<ProvidedCredentials> cached_;
  std::chrono::system_clock::time_point refresh_at_;  // when cached_ is fetched again
};

}  // namespace wexil::aws

#endif  // WEXIL_AWS_CREDENTIALS_H_
