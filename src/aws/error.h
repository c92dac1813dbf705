// The outcome of an AWS call: a value, or a service error that says why there is none.
#ifndef WEXIL_AWS_ERROR_H_
#define WEXIL_AWS_ERROR_H_

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "aws/http.h"

namespace wexil::aws {

// One failed call. `code` and `message` are always set (an answer that names no code may leave
// `code` empty). `status` and `request_id` are set when a service answered; `host_id` carries
// S3's X-Amz-Id-2 header. `cause` is the text of an underlying error, if any.
struct ServiceError {
  std::string code;
  std::string message;
  std::optional<int> status;
  std::string request_id;
  std::string host_id;
  bool s3 = false;  // an S3 answer: the text form names the host id
  std::optional<std::string> cause;
  // A failed multipart upload names its upload id where a service error has its status line.
  std::optional<std::string> upload_id;

  // The text form:
  //   CODE: MESSAGE
  //   [\n\tstatus code: N, request id: ID[, host id: HID]]   when a service answered
  //   [\n\tupload id: ID]                                      for a failed multipart upload
  //   [\ncaused by: CAUSE]                                     when there is a cause
  std::string Text() const;

  // An error that got no answer from a service (no status line in its text form).
  static ServiceError Local(std::string code, std::string message,
                            std::optional<std::string> cause = std::nullopt) {
    ServiceError e;
    e.code = std::move(code);
    e.message = std::move(message);
    e.cause = std::move(cause);
    return e;
  }
};

// A value of type T or a ServiceError. Check ok() before value(); error() is valid only when
// !ok().
template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}           // NOLINT
  Outcome(ServiceError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const ServiceError& error() const { return std::get<1>(v_); }
  // The error's code, or "" for success.
  std::string code() const { return ok() ? std::string() : error().code; }

 private:
  std::variant<T, ServiceError> v_;
};

// For calls whose success carries nothing.
struct Nothing {};

// How a service words its error answers.
enum class ErrorStyle {
  kS3,       // <Error><Code/><Message/><RequestId/><HostId/></Error>; x-amz-request-id, x-amz-id-2
  kRestXml,  // <ErrorResponse><Error><Code/><Message/></Error><RequestId/></ErrorResponse>
             // (CloudFront, Route 53, STS); Route 53's <InvalidChangeBatch><Messages> too
  kJson,     // {"__type": "...", "message": "..."} or X-Amzn-ErrorType (ACM, Route 53 Domains)
};

// The service error of an answer that failed: status >= 300, or an S3 status-200 answer whose
// body is an <Error> document. `region` is the client's region, for S3's 301 answer.
ServiceError ErrorFromAnswer(ErrorStyle style, int status, const Headers& headers,
                             const std::string& body, const std::string& region);

// True when a status-200 S3 answer carries an <Error> document (CompleteMultipartUpload and the
// copy operations can fail that way after the status line was sent).
bool IsS3ErrorBody(const std::string& body);

}  // namespace wexil::aws

#endif  // WEXIL_AWS_ERROR_H_
