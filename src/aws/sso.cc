#include "aws/sso.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "aws/remote_credentials.h"
#include "aws/sigv4.h"
#include "env.h"

namespace wexil::aws {
namespace {

constexpr char kConfigCode[] = "SSOConfigError";
constexpr char kTokenCode[] = "SSOTokenError";
constexpr char kCode[] = "SSOProviderError";

bool ValidRegion(const std::string& r) {
  if (r.empty()) return false;
  for (char c : r) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

bool HasSsoSettings(const Profile& p) {
  for (const char* k : {"sso_session", "sso_start_url", "sso_region", "sso_account_id",
                        "sso_role_name"}) {
    if (!p.Get(k).empty()) return true;
  }
  return false;
}

std::string SsoCacheKey(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    hex += buf;
  }
  return hex;
}

SsoProvider::SsoProvider(const SharedConfig& config, const Profile& profile)
    : profile_(profile.name),
      session_(profile.Get("sso_session")),
      start_url_(profile.Get("sso_start_url")),
      region_(profile.Get("sso_region")),
      account_id_(profile.Get("sso_account_id")),
      role_name_(profile.Get("sso_role_name")) {
  ca_bundle_ = GetEnvVar("AWS_CA_BUNDLE");
  if (ca_bundle_.empty()) ca_bundle_ = config.SelectedProfile().Get("ca_bundle");
  if (!ca_bundle_.empty()) ca_bundle_ = ExpandHome(ca_bundle_);
  auto fail = [&](std::string message) {
    config_error_ = ServiceError::Local(kConfigCode, "profile " + profile_ + ": " + message);
  };
  if (!session_.empty()) {
    auto it = config.config.find("sso-session " + session_);
    if (it == config.config.end()) {
      fail("the sso-session \"" + session_ + "\" it names does not exist in " + config.config_path);
      return;
    }
    for (auto [key, value] : {std::pair{"sso_start_url", &start_url_},
                              std::pair{"sso_region", &region_}}) {
      auto v = it->second.find(key);
      std::string in_session = v == it->second.end() ? "" : v->second;
      if (!value->empty() && !in_session.empty() && *value != in_session) {
        fail(std::string(key) + " differs between the profile and its sso-session \"" + session_ +
             "\"");
        return;
      }
      if (value->empty()) *value = in_session;
    }
  }
  std::string missing;
  for (auto [key, value] : {std::pair{"sso_start_url", &start_url_}, std::pair{"sso_region", &region_},
                            std::pair{"sso_account_id", &account_id_},
                            std::pair{"sso_role_name", &role_name_}}) {
    if (value->empty()) missing += std::string(missing.empty() ? "" : ", ") + key;
  }
  if (!missing.empty()) {
    fail("IAM Identity Center settings lack " + missing);
  } else if (!ValidRegion(region_)) {
    fail("sso_region \"" + region_ + "\" is not a region name");
  }
}

Outcome<ProvidedCredentials> SsoProvider::Retrieve() {
  if (config_error_) return *config_error_;
  const std::string login = session_.empty() ? "aws sso login --profile " + profile_
                                             : "aws sso login --sso-session " + session_;
  const std::string key = SsoCacheKey(session_.empty() ? start_url_ : session_);
  const std::string path = ExpandHome("~/.aws/sso/cache/" + key + ".json");
  auto token_error = [&](const std::string& what) {
    return ServiceError::Local(kTokenCode, "the IAM Identity Center token of profile " +
                                               profile_ + " " + what + "; run `" + login +
                                               "` to sign in again");
  };

  std::ifstream f(path, std::ios::binary);
  if (!f) return token_error("is missing (" + path + ")");
  std::ostringstream ss;
  ss << f.rdbuf();
  // The file holds the token: nothing of it goes into an error.
  nlohmann::json j = nlohmann::json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("accessToken") || !j["accessToken"].is_string() ||
      !j.contains("expiresAt") || !j["expiresAt"].is_string()) {
    return token_error("cannot be read (" + path + ")");
  }
  std::string token = j["accessToken"].get<std::string>();
  std::string expires = j["expiresAt"].get<std::string>();
  // Older versions of the CLI wrote "2026-12-17T01:02:03UTC".
  if (expires.size() > 3 && expires.compare(expires.size() - 3, 3, "UTC") == 0) {
    expires.replace(expires.size() - 3, 3, "Z");
  }
  auto expires_at = ParseIso8601(expires);
  if (token.empty() || !expires_at ||
      token.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    return token_error("cannot be read (" + path + ")");
  }
  if (*expires_at <= GetEnv()->Now()) return token_error("has expired");

  std::string endpoint;
  if (!IsTrue(GetEnvVar("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"))) {
    endpoint = GetEnvVar("AWS_ENDPOINT_URL_SSO");
    if (endpoint.empty()) endpoint = GetEnvVar("AWS_ENDPOINT_URL");
  }
  if (endpoint.empty()) endpoint = "https://portal.sso." + region_ + ".amazonaws.com";
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();

  TransportOptions topt;
  topt.ca_bundle = ca_bundle_;
  Transport transport(topt);
  HttpRequest req;
  req.method = "GET";
  req.url = endpoint + "/federation/credentials?role_name=" + UriEncode(role_name_, false) +
            "&account_id=" + UriEncode(account_id_, false);
  req.headers = {{"x-amz-sso_bearer_token", token}, {"Accept", "application/json"}};
  HttpResponse resp;
  TransportError terr;
  if (!FetchWithAttempts(transport, req, 3, &resp, &terr)) {
    return ServiceError::Local(kCode, "no answer from the IAM Identity Center portal " + endpoint,
                               terr.message);
  }
  if (resp.status != 200) {
    ServiceError e = ErrorFromAnswer(ErrorStyle::kJson, resp.status, resp.headers, resp.body, "");
    e.message = "GetRoleCredentials for role " + role_name_ + " in account " + account_id_ +
                " failed: " + e.message;
    if (resp.status == 401 || resp.status == 403) e.message += "; run `" + login + "` to sign in again";
    return e;
  }
  // The answer holds the secret: no error below repeats any of it.
  nlohmann::json a = nlohmann::json::parse(resp.body, nullptr, /*allow_exceptions=*/false);
  const nlohmann::json* rc = nullptr;
  if (a.is_object() && a.contains("roleCredentials") && a["roleCredentials"].is_object()) {
    rc = &a["roleCredentials"];
  }
  auto str = [&](const char* k) {
    return rc && rc->contains(k) && (*rc)[k].is_string() ? (*rc)[k].get<std::string>()
                                                         : std::string();
  };
  ProvidedCredentials pc;
  pc.credentials = {str("accessKeyId"), str("secretAccessKey"), str("sessionToken")};
  pc.provider = Name();
  if (pc.credentials.access_key_id.empty() || pc.credentials.secret_access_key.empty()) {
    return ServiceError::Local(kCode, "the IAM Identity Center portal answered without role credentials");
  }
  if (rc->contains("expiration") && (*rc)["expiration"].is_number_integer()) {
    int64_t ms = (*rc)["expiration"].get<int64_t>();
    constexpr int64_t kYear2200Ms = 7258118400000;
    if (ms > kYear2200Ms) ms = kYear2200Ms;
    if (ms > 0) {
      pc.expiration = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    }
  }
  return pc;
}

}  // namespace wexil::aws
