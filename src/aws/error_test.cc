#include "aws/error.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "aws/retry.h"
#include "env.h"

namespace wexil::aws {
namespace {

TEST(AwsErrorTest, AnswersOfEachProtocol) {
  struct Case {
    std::string name;
    ErrorStyle style;
    int status;
    Headers headers;
    std::string body;
    std::string want_text;
  };
  const Headers s3ids = {{"x-amz-request-id", "4442587FB7D0A2F9"}, {"x-amz-id-2", "HOSTID=="}};
  const Headers amzn = {{"x-amzn-RequestId", "req-1"}};
  std::vector<Case> cases = {
      {"s3 error document", ErrorStyle::kS3, 404, s3ids,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchWebsiteConfiguration</Code>"
       "<Message>The specified bucket does not have a website configuration</Message>"
       "<BucketName>b</BucketName><RequestId>4442587FB7D0A2F9</RequestId><HostId>HOSTID==</HostId>"
       "</Error>",
       "NoSuchWebsiteConfiguration: The specified bucket does not have a website configuration\n"
       "\tstatus code: 404, request id: 4442587FB7D0A2F9, host id: HOSTID=="},
      {"s3 ids from the body when headers lack them", ErrorStyle::kS3, 403, {},
       "<Error><Code>AccessDenied</Code><Message>Access Denied</Message><RequestId>R</RequestId>"
       "<HostId>H</HostId></Error>",
       "AccessDenied: Access Denied\n\tstatus code: 403, request id: R, host id: H"},
      {"s3 bodiless 404", ErrorStyle::kS3, 404, s3ids, "",
       "NotFound: Not Found\n\tstatus code: 404, request id: 4442587FB7D0A2F9, host id: HOSTID=="},
      {"s3 bodiless 403", ErrorStyle::kS3, 403, {}, "",
       "Forbidden: Forbidden\n\tstatus code: 403, request id: , host id: "},
      {"s3 bodiless 503 keeps blanks out of the code", ErrorStyle::kS3, 503, {}, "",
       "ServiceUnavailable: Service Unavailable\n\tstatus code: 503, request id: , host id: "},
      {"s3 301 with a body", ErrorStyle::kS3, 301, s3ids,
       "<Error><Code>PermanentRedirect</Code><Message>use the other endpoint</Message></Error>",
       "BucketRegionError: incorrect region, the bucket is not in 'ap-south-1' region\n"
       "\tstatus code: 301, request id: 4442587FB7D0A2F9, host id: HOSTID=="},
      {"cloudfront error response with namespace", ErrorStyle::kRestXml, 404, amzn,
       "<?xml version=\"1.0\"?><ErrorResponse xmlns=\"http://cloudfront.amazonaws.com/doc/"
       "2017-10-30/\"><Error><Type>Sender</Type><Code>NoSuchDistribution</Code><Message>The "
       "specified distribution does not exist.</Message></Error><RequestId>req-1</RequestId>"
       "</ErrorResponse>",
       "NoSuchDistribution: The specified distribution does not exist.\n\tstatus code: 404, "
       "request id: req-1"},
      {"prefixed element names", ErrorStyle::kRestXml, 400, {},
       "<a:ErrorResponse xmlns:a=\"urn:x\"><a:Error><a:Code>InvalidInput</a:Code><a:Message>bad"
       "</a:Message></a:Error><a:RequestId>rid</a:RequestId></a:ErrorResponse>",
       "InvalidInput: bad\n\tstatus code: 400, request id: rid"},
      {"route53 invalid change batch", ErrorStyle::kRestXml, 400, amzn,
       "<InvalidChangeBatch xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\"><Messages>"
       "<Message>Tried to create resource record set [name='a.example.com.', type='A'] but it "
       "already exists</Message></Messages><RequestId>req-1</RequestId></InvalidChangeBatch>",
       "InvalidChangeBatch: Tried to create resource record set [name='a.example.com.', "
       "type='A'] but it already exists\n\tstatus code: 400, request id: req-1"},
      {"json __type with namespace", ErrorStyle::kJson, 400, amzn,
       R"({"__type":"com.amazonaws.route53domains#InvalidInput","message":"Domain example.com not found in 1234 account"})",
       "InvalidInput: Domain example.com not found in 1234 account\n\tstatus code: 400, "
       "request id: req-1"},
      {"json type header wins, suffix dropped", ErrorStyle::kJson, 400,
       {{"X-Amzn-ErrorType", "ResourceNotFoundException:http://internal.amazon.com/coral/"},
        {"x-amzn-RequestId", "r2"}},
       R"({"__type":"Other","Message":"Could not find certificate"})",
       "ResourceNotFoundException: Could not find certificate\n\tstatus code: 400, request id: r2"},
      {"json without a body", ErrorStyle::kJson, 500, {}, "",
       "InternalServerError: Internal Server Error\n\tstatus code: 500, request id: "},
      {"unparseable body falls back to the status", ErrorStyle::kRestXml, 502, {},
       "<html><body>bad gateway</body>",
       "BadGateway: Bad Gateway\n\tstatus code: 502, request id: "},
  };
  for (const Case& c : cases) {
    ServiceError e = ErrorFromAnswer(c.style, c.status, c.headers, c.body, "ap-south-1");
    EXPECT_EQ(e.Text(), c.want_text) << c.name;
  }
}

TEST(AwsErrorTest, TextFormOfLocalErrorsAndCauses) {
  EXPECT_EQ(ServiceError::Local("RequestError", "send request failed", "connection refused")
                .Text(),
            "RequestError: send request failed\ncaused by: connection refused");
  ServiceError up = ServiceError::Local("MultipartUpload", "upload multipart failed",
                                        "InvalidPart: p\n\tstatus code: 400, request id: r, "
                                        "host id: h");
  up.upload_id = "UPID";
  EXPECT_EQ(up.Text(),
            "MultipartUpload: upload multipart failed\n\tupload id: UPID\ncaused by: InvalidPart: "
            "p\n\tstatus code: 400, request id: r, host id: h");
  // An error without a code: the answer names only a message.
  ServiceError none = ErrorFromAnswer(ErrorStyle::kJson, 400, {}, "{\"message\": \"x\"}", "r");
  EXPECT_EQ(none.code, "");
  EXPECT_EQ(none.message, "x");
}

// A bodiless answer takes its code (blanks removed) and message from the status's registered
// reason phrase; a status that the IANA registry does not assign reads "Unknown Status" and its
// number. Every status of every class from 100 to 599 is checked, plus a few outside.
TEST(AwsErrorTest, BodilessAnswersOfEveryStatus) {
  const std::map<int, std::string> registered = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Content Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {421, "Misdirected Request"},
      {422, "Unprocessable Content"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const Headers ids = {{"x-amz-request-id", "RID"}, {"x-amz-id-2", "HID"}};
  auto check = [&](int status) {
    auto it = registered.find(status);
    const std::string phrase =
        it != registered.end() ? it->second : "Unknown Status " + std::to_string(status);
    std::string code = phrase;
    code.erase(std::remove(code.begin(), code.end(), ' '), code.end());
    const std::string status_line = "\n\tstatus code: " + std::to_string(status);
    const ServiceError s3 = ErrorFromAnswer(ErrorStyle::kS3, status, ids, "", "eu-west-3");
    if (status == 301) {  // S3's wrong-region answer has a code of its own
      EXPECT_EQ(s3.code, "BucketRegionError");
    } else {
      EXPECT_EQ(s3.Text(), code + ": " + phrase + status_line + ", request id: RID, host id: HID")
          << "S3 status " << status;
    }
    for (ErrorStyle style : {ErrorStyle::kRestXml, ErrorStyle::kJson}) {
      EXPECT_EQ(ErrorFromAnswer(style, status, {}, "", "eu-west-3").Text(),
                code + ": " + phrase + status_line + ", request id: ")
          << "style " << static_cast<int>(style) << " status " << status;
    }
  };
  for (int status = 100; status <= 599; ++status) check(status);
  for (int status : {0, 99, 600, 999}) check(status);
  EXPECT_EQ(ErrorFromAnswer(ErrorStyle::kS3, 410, {}, "", "r").Text(),
            "Gone: Gone\n\tstatus code: 410, request id: , host id: ");
  EXPECT_EQ(ErrorFromAnswer(ErrorStyle::kS3, 499, {}, "", "r").Text(),
            "UnknownStatus499: Unknown Status 499\n\tstatus code: 499, request id: , host id: ");
}

TEST(AwsErrorTest, S3ErrorBodyDetection) {
  EXPECT_TRUE(IsS3ErrorBody("\n\n<?xml version=\"1.0\"?><Error><Code>InternalError</Code></Error>"));
  EXPECT_FALSE(IsS3ErrorBody("<CompleteMultipartUploadResult><ETag>x</ETag>"
                             "</CompleteMultipartUploadResult>"));
  EXPECT_FALSE(IsS3ErrorBody(""));
}

TEST(AwsRetryTest, Classification) {
  auto answered = [](std::string code, int status) {
    ServiceError e;
    e.code = std::move(code);
    e.status = status;
    return e;
  };
  for (const char* c : {"Throttling", "ThrottlingException", "ThrottledException",
                        "RequestThrottledException", "TooManyRequestsException",
                        "RequestLimitExceeded", "BandwidthLimitExceeded", "RequestThrottled",
                        "SlowDown", "PriorRequestNotComplete", "RequestTimeout",
                        "RequestTimeoutException"}) {
    EXPECT_TRUE(IsRetryable(answered(c, 400), false)) << c;
  }
  for (int s : {500, 502, 503, 504}) EXPECT_TRUE(IsRetryable(answered("X", s), false)) << s;
  for (const char* c : {"AccessDenied", "NoSuchBucket", "InvalidChangeBatch", "LimitExceeded"}) {
    EXPECT_FALSE(IsRetryable(answered(c, 400), false)) << c;
  }
  EXPECT_FALSE(IsRetryable(answered("X", 501), false));
  EXPECT_TRUE(IsRetryable(ServiceError::Local("RequestError", "x"), true));
  EXPECT_FALSE(IsRetryable(ServiceError::Local("RequestError", "x"), false));
}

TEST(AwsRetryTest, DelayGrowsAndIsCapped) {
  ScopedFakeEnv env;
  env->set_random(1.0 - 1e-9);
  EXPECT_EQ(RetryDelay(0).count(), 999);
  EXPECT_EQ(RetryDelay(3).count(), 7999);
  EXPECT_EQ(RetryDelay(10).count(), 19999);
  env->set_random(0.25);
  EXPECT_EQ(RetryDelay(1).count(), 500);
}

TEST(AwsRetryTest, ClockSkewNeedsMoreThanFourMinutes) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT.
  EXPECT_FALSE(ClockSkew("Tue, 14 Nov 2023 22:17:20 GMT", now).has_value());
  EXPECT_EQ(ClockSkew("Tue, 14 Nov 2023 22:17:21 GMT", now), std::chrono::seconds(241));
  EXPECT_EQ(ClockSkew("Tue, 14 Nov 2023 21:13:20 GMT", now), std::chrono::seconds(-3600));
  EXPECT_FALSE(ClockSkew("garbage", now).has_value());
}

}  // namespace
}  // namespace wexil::aws
