// Helpers shared by the providers that fetch credentials over plain HTTP (container
// credentials, EC2 instance metadata, the IAM Identity Center portal): a fetch with a few
// attempts, and the JSON credential document of the container and metadata endpoints.
#ifndef WEXIL_AWS_REMOTE_CREDENTIALS_H_
#define WEXIL_AWS_REMOTE_CREDENTIALS_H_

#include <string>

#include "aws/credentials.h"
#include "aws/http.h"

namespace wexil::aws {

// Sends `request` up to `attempts` times: a failure without an answer that libcurl calls
// retryable, and answers 429 and 500-599, are sent again after RetryDelay (through the Env seam).
// Returns true with the last answer, or false with the last transport error.
bool FetchWithAttempts(Transport& transport, const HttpRequest& request, int attempts,
                       HttpResponse* response, TransportError* error);

// Reads {"AccessKeyId", "SecretAccessKey", "Token", "Expiration"} (ISO 8601), as the container
// and metadata endpoints send it. `source` names the endpoint in errors (code
// `error_code`); no error repeats any part of the document.
Outcome<ProvidedCredentials> CredentialsFromJsonDocument(const std::string& body,
                                                         const std::string& provider,
                                                         const std::string& error_code,
                                                         const std::string& source);

// "true" in any case.
bool IsTrue(const std::string& value);

// The environment variable's value, "" when unset.
std::string GetEnvVar(const char* name);

}  // namespace wexil::aws

#endif  // WEXIL_AWS_REMOTE_CREDENTIALS_H_
