#include "aws/credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "aws/assume_role.h"
#include "aws/container_credentials.h"
#include "aws/imds.h"
#include "env.h"

extern char** environ;

namespace wexil::aws {
namespace {

constexpr char kNoCredentials[] = "NoCredentials";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

ServiceError None(std::string why) { return ServiceError::Local(kNoCredentials, std::move(why)); }

}  // namespace

ServiceError NoCredentials(std::string why) { return None(std::move(why)); }

std::optional<std::chrono::system_clock::time_point> ParseIso8601(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return std::nullopt;
  if (*end == '.') {
    ++end;
    while (*end >= '0' && *end <= '9') ++end;
  }
  std::string rest = end;
  if (rest != "Z" && rest != "+00:00" && rest != "") return std::nullopt;
  std::time_t t = timegm(&tm);
  // system_clock holds time points up to about the year 2262: a later expiration is kept as
  // the year 2200, which is "not for a long time" all the same.
  constexpr std::time_t kYear2200 = 7258118400;
  if (t > kYear2200) t = kYear2200;
  if (t < 0) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

Outcome<ProvidedCredentials> ChainProvider::Retrieve() {
  std::string details;
  for (auto& p : providers_) {
    Outcome<ProvidedCredentials> out = p->Retrieve();
    if (out.ok()) return out;
    if (out.error().code != kNoCredentials) return out;
    if (!details.empty()) details += "; ";
    details += p->Name() + ": " + out.error().message;
  }
  return ServiceError::Local("NoCredentialProviders", "no valid providers in chain",
                             details.empty() ? std::nullopt : std::optional<std::string>(details));
}

Outcome<ProvidedCredentials> EnvProvider::Retrieve() {
  std::string id = Env("AWS_ACCESS_KEY_ID");
  if (id.empty()) id = Env("AWS_ACCESS_KEY");
  std::string secret = Env("AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) secret = Env("AWS_SECRET_KEY");
  if (id.empty() || secret.empty()) {
    return None("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not both set");
  }
  ProvidedCredentials pc;
  pc.credentials = {id, secret, Env("AWS_SESSION_TOKEN")};
  pc.provider = Name();
  return pc;
}

Outcome<ProvidedCredentials> ProfileProvider::Retrieve() {
  if (!profile_.found) return None("profile \"" + profile_.name + "\" not found");
  // The static keys of one file, when both are there.
  auto keys = [&](const std::map<std::string, std::string>& file)
      -> std::optional<ProvidedCredentials> {
    std::string id = Profile::Lookup(file, "aws_access_key_id");
    std::string secret = Profile::Lookup(file, "aws_secret_access_key");
    if (id.empty() || secret.empty()) return std::nullopt;
    ProvidedCredentials pc;
    pc.credentials = {id, secret, Profile::Lookup(file, "aws_session_token")};
    pc.provider = Name();
    return pc;
  };
  // The AWS CLI's order within a profile: the credentials file's keys, credential_process
  // (from either file), then the config file's keys.
  if (auto pc = keys(profile_.credentials_values)) return *pc;
  std::string process = profile_.Get("credential_process");
  if (!process.empty()) return RunCredentialProcess(process);
  if (auto pc = keys(profile_.config_values)) return *pc;
  if (!profile_.Get("aws_access_key_id").empty() ||
      !profile_.Get("aws_secret_access_key").empty()) {
    return None("profile \"" + profile_.name + "\" has only one of aws_access_key_id and " +
                "aws_secret_access_key");
  }
  return None("profile \"" + profile_.name + "\" holds no credentials");
}

bool SplitCommandLine(const std::string& line, std::vector<std::string>* words) {
  words->clear();
  std::string cur;
  bool in_word = false;
  enum { kNone, kSingle, kDouble } quote = kNone;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote == kSingle) {
      if (c == '\'') {
        quote = kNone;
      } else {
        cur += c;
      }
      continue;
    }
    if (quote == kDouble) {
      if (c == '"') {
        quote = kNone;
      } else if (c == '\\' && i + 1 < line.size() &&
                 (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '$' ||
                  line[i + 1] == '`' || line[i + 1] == '\n')) {
        cur += line[++i];
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words->push_back(cur);
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      quote = kSingle;
    } else if (c == '"') {
      quote = kDouble;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return false;
      cur += line[++i];
    } else {
      cur += c;
    }
  }
  if (quote != kNone) return false;
  if (in_word) words->push_back(cur);
  return true;
}

Outcome<ProvidedCredentials> RunCredentialProcess(const std::string& command_line) {
  constexpr char kCode[] = "ProcessProviderExecutionError";
  std::vector<std::string> words;
  if (!SplitCommandLine(command_line, &words) || words.empty()) {
    return ServiceError::Local("ProcessProviderParseError",
                               "credential_process is not a valid command line");
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return ServiceError::Local(kCode, "error in credential_process",
                               std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // wexil ignores SIGPIPE; the helper starts with the default action, as from a shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return ServiceError::Local(kCode, "error in credential_process",
                               "start " + words[0] + ": " + std::strerror(rc));
  }
  // Read its output, giving up after one minute.
  std::string out;
  bool timed_out = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timed_out = pr == 0;
      break;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1 << 20)) break;
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    return ServiceError::Local(kCode, "error in credential_process", "timed out after 1m0s");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                        : "killed by signal " + std::to_string(WTERMSIG(status));
    return ServiceError::Local(kCode, "error in credential_process", why);
  }
  return ParseCredentialProcessOutput(out);
}

Outcome<ProvidedCredentials> ParseCredentialProcessOutput(const std::string& out) {
  // The output holds the secret: no error below repeats any of it.
  nlohmann::json j = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) {
    return ServiceError::Local("ProcessProviderParseError",
                               "credential_process output is not a JSON object");
  }
  if (!j.contains("Version") || !j["Version"].is_number_integer() || j["Version"] != 1) {
    return ServiceError::Local("ProcessProviderVersionError",
                               "credential_process output must have Version 1");
  }
  auto str = [&](const char* k) -> std::optional<std::string> {
    if (!j.contains(k) || !j[k].is_string()) return std::nullopt;
    return j[k].get<std::string>();
  };
  auto id = str("AccessKeyId");
  auto secret = str("SecretAccessKey");
  if (!id || id->empty() || !secret || secret->empty()) {
    return ServiceError::Local("ProcessProviderRequiredError",
                               "credential_process output lacks AccessKeyId or SecretAccessKey");
  }
  ProvidedCredentials pc;
  pc.credentials = {*id, *secret, str("SessionToken").value_or("")};
  pc.provider = "ProcessProvider";
  if (auto exp = str("Expiration")) {
    pc.expiration = ParseIso8601(*exp);
    if (!pc.expiration) {
      return ServiceError::Local("ProcessProviderParseError",
                                 "credential_process output has an unreadable Expiration");
    }
  }
  return pc;
}

std::unique_ptr<CredentialsProvider> DefaultCredentialsChain(const SharedConfig& config) {
  std::vector<std::unique_ptr<CredentialsProvider>> chain;
  chain.push_back(std::make_unique<EnvProvider>());
  chain.push_back(ProfileCredentialsProvider(config, config.profile_name));
  chain.push_back(std::make_unique<ContainerProvider>());
  chain.push_back(std::make_unique<ImdsProvider>(config.SelectedProfile()));
  return std::make_unique<ChainProvider>(std::move(chain));
}

Outcome<Credentials> CredentialsCache::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = GetEnv()->Now();
  if (cached_ && (!cached_->expiration || now < refresh_at_)) return cached_->credentials;
  Outcome<ProvidedCredentials> out = provider_->Retrieve();
  if (!out.ok()) {
    // A refresh ahead of time that fails leaves the credentials in use while they are valid.
    if (cached_ && *cached_->expiration > now) {
      refresh_at_ = now + std::chrono::minutes(1);
      return cached_->credentials;
    }
    cached_.reset();
    return out.error();
  }
  cached_ = std::move(out).value();
  if (cached_->expiration) {
    if (*cached_->expiration <= now) {
      cached_.reset();
      return ServiceError::Local("ExpiredCredentials", "the credentials have expired");
    }
    auto margin = std::min<std::chrono::system_clock::duration>(
        std::chrono::minutes(15), (*cached_->expiration - now) / 2);
    refresh_at_ = *cached_->expiration - margin;
  }
  return cached_->credentials;
}

}  // namespace wexil::aws
