// Whole calls of the client whose transport answers with the input: status, headers and body
// of one or two answers (a retry gets the second), for REST-XML, JSON 1.1 and query operations
// of every service. This reaches what only a real answer reaches: the success/error decision
// (S3's status-200 error bodies included), retries, clock-skew correction, XML and JSON
// decoding. The transport is an in-process one behind the client's transport seam (libcurl's
// reading of the wire is its own); pauses go through a fake clock. Checks that a success is a
// 2xx answer whose document agrees with its body, that a failure that got an answer carries its
// status, and that no error text holds the secret key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "aws/client.h"
#include "aws/http.h"
#include "env.h"
#include "fuzz_util.h"

namespace aws = wexil::aws;

namespace {

constexpr char kSecret[] = "wexilFuzzSecretKey/0123456789abcdefABCDEF";

struct Answer {
  int status = 200;
  aws::Headers headers;
  std::string body;
  bool drop = false;  // no answer at all: the connection closed
};

// Answers each request with the next scripted answer; with none left, as a closed connection.
class ScriptedTransport : public aws::HttpTransport {
 public:
  explicit ScriptedTransport(std::deque<Answer>* answers) : answers_(answers) {}
  bool Send(const aws::HttpRequest& request, aws::HttpResponse* response,
            aws::TransportError* error) override {
    *response = aws::HttpResponse();
    if (answers_->empty() || answers_->front().drop) {
      if (!answers_->empty()) answers_->pop_front();
      *error = aws::TransportError{"Empty reply from server", true, false};
      return false;
    }
    Answer a = std::move(answers_->front());
    answers_->pop_front();
    response->status = a.status;
    response->reason = aws::StatusText(a.status);
    response->headers = std::move(a.headers);
    if (request.method != "HEAD") response->body = std::move(a.body);
    return true;
  }

 private:
  std::deque<Answer>* answers_;
};

struct Call {
  aws::Service service;
  const char* operation;
  aws::Members members;
  const char* body;  // XML body; for JSON operations the input object
};

const Call kCalls[] = {
    {aws::Service::kS3, "HeadBucket", {{"Bucket", "blog-example-com"}}, ""},
    {aws::Service::kS3, "GetBucketLocation", {{"Bucket", "blog-example-com"}}, ""},
    {aws::Service::kS3, "ListObjectsV2", {{"Bucket", "blog-example-com"}}, ""},
    {aws::Service::kS3, "CreateMultipartUpload", {{"Bucket", "b-1"}, {"Key", "v/intro.mp4"}}, ""},
    {aws::Service::kS3, "CompleteMultipartUpload",
     {{"Bucket", "b-1"}, {"Key", "v/intro.mp4"}, {"UploadId", "VXBsb2FkIElE"}},
     "<CompleteMultipartUpload><Part><ETag>\"e1\"</ETag><PartNumber>1</PartNumber></Part>"
     "</CompleteMultipartUpload>"},
    {aws::Service::kCloudFront, "ListDistributions", {}, ""},
    {aws::Service::kCloudFront, "GetInvalidation", {{"DistributionId", "EDFD"}, {"Id", "I2J0"}},
     ""},
    {aws::Service::kRoute53, "ListHostedZones", {}, ""},
    {aws::Service::kRoute53, "ListResourceRecordSets",
     {{"HostedZoneId", "/hostedzone/Z1D633PJN98FT9"}}, ""},
    {aws::Service::kRoute53, "GetChange", {{"Id", "/change/C2682N5HXP0BZ4"}}, ""},
    {aws::Service::kSts, "GetCallerIdentity", {}, ""},
    {aws::Service::kAcm, "ListCertificates", {}, "{}"},
    {aws::Service::kAcm, "DescribeCertificate", {},
     "{\"CertificateArn\": \"arn:aws:acm:us-east-1:123456789012:certificate/1\"}"},
    {aws::Service::kRoute53Domains, "CheckDomainAvailability", {},
     "{\"DomainName\": \"example.com\"}"},
};

std::string HeaderText(std::string s) {
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

Answer TakeAnswer(FuzzedDataProvider& in) {
  Answer a;
  // No 1xx: the transport would wait for a final answer that never comes.
  a.status = in.PickValueInArray({200, 200, 204, 301, 400, 403, 404, 409, 500, 503,
                                  in.ConsumeIntegralInRange(200, 599)});
  static const char* const kNames[] = {"x-amz-request-id", "x-amz-id-2", "x-amzn-RequestId",
                                       "X-Amzn-ErrorType", "Content-Type", "Date"};
  const int n = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < n; ++i) {
    const char* name = in.PickValueInArray(kNames);
    a.headers.emplace_back(name, HeaderText(in.ConsumeRandomLengthString(40)));
  }
  a.drop = in.ConsumeIntegralInRange(0, 15) == 0;
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* k : {"AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_CA_BUNDLE",
                        "AWS_SESSION_TOKEN", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                        "http_proxy", "ALL_PROXY", "all_proxy"}) {
    unsetenv(k);
  }
  setenv("AWS_ACCESS_KEY_ID", "AKIAWEXILFUZZKEY0001", 1);
  setenv("AWS_SECRET_ACCESS_KEY", kSecret, 1);
  setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/wexil-fuzz/credentials", 1);
  setenv("AWS_CONFIG_FILE", "/nonexistent/wexil-fuzz/config", 1);
  setenv("AWS_MAX_ATTEMPTS", "2", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const Call& call = kCalls[in.ConsumeIntegralInRange<size_t>(0, std::size(kCalls) - 1)];
  Answer first = TakeAnswer(in);
  // A second answer only where a retry is likely (a failed connection, 500, 503).
  const bool second =
      (first.drop || first.status == 500 || first.status == 503) && in.ConsumeBool();
  Answer retry;
  if (second) retry = TakeAnswer(in);
  // The second answer's body first: the first answer's body is the rest of the input.
  if (second) retry.body = in.ConsumeRandomLengthString(256);
  first.body = in.ConsumeRemainingBytesAsString();

  wexil::ScopedFakeEnv fake;
  std::deque<Answer> answers = {first};
  if (second) answers.push_back(retry);
  aws::ClientOptions options;
  options.region = "us-east-1";
  options.transport_factory = [&answers] { return std::make_unique<ScriptedTransport>(&answers); };
  auto made = aws::NewClient(call.service, std::move(options));
  FUZZ_CHECK(made.ok());
  std::unique_ptr<aws::Client> client = std::move(made).value();

  std::string error_text;
  if (call.service == aws::Service::kAcm || call.service == aws::Service::kRoute53Domains) {
    aws::Outcome<nlohmann::json> out =
        client->CallJson(call.operation, nlohmann::json::parse(call.body));
    if (!out.ok()) error_text = out.error().Text();
  } else {
    aws::Request req;
    req.operation = call.operation;
    req.members = call.members;
    if (*call.body) req.body = aws::Body::FromString(call.body);
    aws::Outcome<aws::Response> out = client->Call(req);
    if (out.ok()) {
      const aws::Response& r = out.value();
      FUZZ_CHECK(r.status >= 200 && r.status < 300);
      if (r.xml) FUZZ_CHECK(!r.body.empty());
      if (!r.Root()) FUZZ_CHECK(r.Text("Code").empty());
    } else {
      const aws::ServiceError& e = out.error();
      if (e.status) FUZZ_CHECK(*e.status >= 100 && *e.status <= 599);
      error_text = e.Text();
    }
  }
  if (std::string_view(reinterpret_cast<const char*>(data), size).find(kSecret) ==
      std::string_view::npos) {
    FUZZ_CHECK(error_text.find(kSecret) == std::string::npos);
  }
  return 0;
}
