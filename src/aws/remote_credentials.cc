#include "aws/remote_credentials.h"

#include <strings.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "aws/retry.h"
#include "env.h"

namespace wexil::aws {

bool FetchWithAttempts(Transport& transport, const HttpRequest& request, int attempts,
                       HttpResponse* response, TransportError* error) {
  for (int attempt = 0;; ++attempt) {
    *response = HttpResponse();
    bool answered = transport.Send(request, response, error);
    bool again = answered ? (response->status == 429 || response->status >= 500)
                          : error->retryable;
    if (!again || attempt + 1 >= attempts) return answered;
    GetEnv()->SleepFor(RetryDelay(attempt));
  }
}

Outcome<ProvidedCredentials> CredentialsFromJsonDocument(const std::string& body,
                                                         const std::string& provider,
                                                         const std::string& error_code,
                                                         const std::string& source) {
  // The document holds the secret: no error below repeats any of it.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) {
    return ServiceError::Local(error_code, source + " answered with something other than a JSON object");
  }
  auto str = [&](const char* k) -> std::string {
    return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
  };
  if (j.contains("Code") && j["Code"].is_string() && str("Code") != "Success") {
    return ServiceError::Local(error_code, source + " answered with Code " + str("Code"));
  }
  ProvidedCredentials pc;
  pc.credentials = {str("AccessKeyId"), str("SecretAccessKey"), str("Token")};
  pc.provider = provider;
  if (pc.credentials.access_key_id.empty() || pc.credentials.secret_access_key.empty()) {
    return ServiceError::Local(error_code,
                               source + " answered without AccessKeyId or SecretAccessKey");
  }
  if (std::string exp = str("Expiration"); !exp.empty()) {
    pc.expiration = ParseIso8601(exp);
    if (!pc.expiration) {
      return ServiceError::Local(error_code, source + " answered with an unreadable Expiration");
    }
  }
  return pc;
}

bool IsTrue(const std::string& value) { return strcasecmp(value.c_str(), "true") == 0; }

std::string GetEnvVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace wexil::aws
