// The error answers of every service style (S3 XML, REST-XML with Route 53's change-batch
// form, JSON 1.1): status, headers and body from the input. Checks what callers rely on: the
// status is kept, the text form starts with "CODE: MESSAGE" and names the status and request
// id, S3's 301 answer names the region, and the S3 error-body test agrees with the S3 reading.
#include <cstddef>
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "aws/error.h"
#include "fuzz_util.h"

namespace aws = wexil::aws;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const aws::ErrorStyle style =
      in.PickValueInArray({aws::ErrorStyle::kS3, aws::ErrorStyle::kRestXml, aws::ErrorStyle::kJson});
  const int status = in.PickValueInArray({301, 400, 403, 404, 409, 500, 503, 200,
                                          in.ConsumeIntegralInRange(100, 599)});
  static const char* const kNames[] = {"x-amz-request-id", "x-amz-id-2", "x-amzn-RequestId",
                                       "X-Amzn-ErrorType", "Content-Type", "Date"};
  aws::Headers headers;
  const int n = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < n; ++i) {
    headers.emplace_back(in.PickValueInArray(kNames), in.ConsumeRandomLengthString(40));
  }
  const std::string region = in.ConsumeRandomLengthString(20);
  const std::string body = in.ConsumeRemainingBytesAsString();

  aws::ServiceError e = aws::ErrorFromAnswer(style, status, headers, body, region);
  FUZZ_CHECK(e.status && *e.status == status);
  FUZZ_CHECK(e.s3 == (style == aws::ErrorStyle::kS3));
  const std::string text = e.Text();
  FUZZ_CHECK(text.rfind(e.code + ": " + e.message, 0) == 0);
  FUZZ_CHECK(text.find("status code: " + std::to_string(status) + ", request id: " + e.request_id) !=
             std::string::npos);
  if (style == aws::ErrorStyle::kS3 && status == 301) {
    FUZZ_CHECK(e.code == "BucketRegionError");
    FUZZ_CHECK(e.message.find("'" + region + "'") != std::string::npos);
  }
  // A header's request id wins over the body's.
  if (auto id = aws::FindHeader(headers, style == aws::ErrorStyle::kS3 ? "x-amz-request-id"
                                                                       : "x-amzn-RequestId");
      id && !id->empty()) {
    FUZZ_CHECK(e.request_id == *id);
  }

  if (aws::IsS3ErrorBody(body) && style == aws::ErrorStyle::kS3 && status != 301) {
    // An <Error> document that names a code or a message gives exactly those.
    aws::ServiceError again = aws::ErrorFromAnswer(aws::ErrorStyle::kS3, status, {}, body, region);
    FUZZ_CHECK(again.code == e.code && again.message == e.message);
  }
  return 0;
}
