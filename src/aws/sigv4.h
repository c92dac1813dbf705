// AWS Signature Version 4, as a pure function of the request, the credentials and the time.
#ifndef WEXIL_AWS_SIGV4_H_
#define WEXIL_AWS_SIGV4_H_

#include <chrono>
#include <string>
#include <string_view>

#include "aws/http.h"

namespace wexil::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;  // never printed, logged or put into an error text
  std::string session_token;      // empty when the credentials are not temporary
};

struct SigningParams {
  std::string service;  // signing name: "s3", "acm", "route53", "cloudfront", ...
  std::string region;   // signing region
  // S3's rules: the path is signed as sent (single encoding, no normalisation) and the
  // x-amz-content-sha256 header carries the payload's SHA-256.
  bool s3 = false;
  std::chrono::system_clock::time_point time;
};

// Signs `request` in place: sets X-Amz-Date, Host (unless present), X-Amz-Security-Token when
// there is a session token, X-Amz-Content-Sha256 for S3, and Authorization. Every header
// present is signed except User-Agent, Expect, Transfer-Encoding and X-Amzn-Trace-Id. The body's
// SHA-256 is computed streaming for a file body. Returns false (with *error) only when a file
// body cannot be read.
bool SignV4(HttpRequest& request, const Credentials& credentials, const SigningParams& params,
            std::string* error = nullptr);

// Building blocks, exposed for tests.
std::string Sha256Hex(std::string_view data);
// SHA-256 of a body, streaming for a file range. Returns false when the file cannot be read.
bool BodySha256Hex(const Body& body, std::string* hex, std::string* error);
std::string HmacSha256(std::string_view key, std::string_view data);
// RFC 3986 percent-encoding: unreserved characters stay, everything else becomes %XX (upper
// case). With keep_slash, "/" stays too.
std::string UriEncode(std::string_view s, bool keep_slash);
// The canonical request string of SigV4 (for tests and diagnostics; holds no secret).
std::string CanonicalRequest(const HttpRequest& request, const SigningParams& params,
                             const std::string& payload_hash, std::string* signed_headers);
// "YYYYMMDDTHHMMSSZ"
std::string AmzDate(std::chrono::system_clock::time_point t);

}  // namespace wexil::aws

#endif  // WEXIL_AWS_SIGV4_H_
