// SigV4 canonicalisation and signing of requests addressed as the client addresses them: the
// endpoint (AWS's or a custom URL), S3's bucket/key addressing, a query member, headers and a
// body, all from the input. Checks the form of the Authorization header, the signed-header
// list, that signing a signed request again gives the same signature (retries re-sign), that
// the canonical path of non-S3 services is normalised, that addresses and percent-encoding
// decode back to the names they were made from, and that the secret appears nowhere.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <strings.h>
#include <cctype>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "aws/endpoints.h"
#include "aws/http.h"
#include "aws/sigv4.h"
#include "fuzz_util.h"

namespace aws = wexil::aws;

namespace {

constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

int Count(const aws::Headers& h, std::string_view name) {
  int n = 0;
  for (const auto& [k, v] : h) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) ++n;
  }
  return n;
}

// A header name made of token characters, as the client's headers are.
std::string HeaderName(const std::string& s) {
  std::string out;
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out += c;
    }
  }
  return out.empty() ? "X-Extra" : out;
}

bool IsLowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void CheckUriEncode(const std::string& s) {
  for (bool keep_slash : {false, true}) {
    std::string e = aws::UriEncode(s, keep_slash);
    for (size_t i = 0; i < e.size(); ++i) {
      char c = e[i];
      bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
      if (c == '%') {
        FUZZ_CHECK(i + 2 < e.size());
        FUZZ_CHECK(std::isxdigit(static_cast<unsigned char>(e[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(e[i + 2])));
        FUZZ_CHECK(!std::islower(static_cast<unsigned char>(e[i + 1])) &&
                   !std::islower(static_cast<unsigned char>(e[i + 2])));
        i += 2;
      } else {
        FUZZ_CHECK(plain);
      }
    }
    auto back = wexil::fuzz::PercentDecode(e);
    FUZZ_CHECK(back && *back == s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const aws::Service service =
      in.PickValueInArray({aws::Service::kS3, aws::Service::kCloudFront, aws::Service::kRoute53,
                           aws::Service::kAcm, aws::Service::kRoute53Domains, aws::Service::kSts});
  const std::string region =
      in.ConsumeBool() ? in.PickValueInArray({"us-east-1", "eu-west-1", "cn-north-1"})
                       : in.ConsumeRandomLengthString(16);
  std::optional<std::string> custom;
  if (in.ConsumeBool()) custom = in.ConsumeRandomLengthString(48);
  const std::string bucket = in.ConsumeRandomLengthString(32);
  const std::string key = in.ConsumeRandomLengthString(64);
  const std::string path = in.ConsumeRandomLengthString(64);  // a REST path of other services
  const std::string query_value = in.ConsumeRandomLengthString(32);
  const std::string method = in.PickValueInArray({"GET", "PUT", "POST", "DELETE", "HEAD", "get"});
  // Up to 2255: a system_clock time point counts nanoseconds in 64 bits.
  const int64_t when = in.ConsumeIntegralInRange<int64_t>(0, 9000000000);
  const std::string token = in.ConsumeBool() ? in.ConsumeRandomLengthString(24) : "";
  aws::Headers headers;
  const int nh = in.ConsumeIntegralInRange(0, 5);
  for (int i = 0; i < nh; ++i) {
    std::string name = in.ConsumeBool()
                           ? in.PickValueInArray({"Content-Type", "x-amz-acl", "User-Agent",
                                                  "X-Amz-Target", "x-amz-grant-read", "Host",
                                                  "X-Amz-Date", "Authorization", "Content-MD5"})
                           : HeaderName(in.ConsumeRandomLengthString(16));
    headers.emplace_back(name, in.ConsumeRandomLengthString(32));
  }
  const std::string body_text = in.ConsumeRemainingBytesAsString();

  CheckUriEncode(key);
  CheckUriEncode(query_value);

  aws::Outcome<aws::Endpoint> ep = aws::ResolveEndpoint(service, region, custom);
  if (!ep.ok()) return 0;
  const aws::Endpoint& e = ep.value();
  FUZZ_CHECK(e.scheme == "http" || e.scheme == "https");
  FUZZ_CHECK(!e.host.empty() && e.host.find_first_of("/?#@ ") == std::string::npos);

  std::string host = e.host, url_path;
  const bool s3 = service == aws::Service::kS3;
  if (s3) {
    aws::S3Address a = aws::AddressS3(e, bucket, key);
    host = a.host;
    url_path = a.path;
    FUZZ_CHECK(url_path.rfind(e.base_path, 0) == 0);
    auto decoded = wexil::fuzz::PercentDecode(url_path.substr(e.base_path.size()));
    FUZZ_CHECK(decoded.has_value());
    if (host == e.host) {
      FUZZ_CHECK(*decoded == (bucket.empty() ? "" : "/" + bucket) + "/" + key);
    } else {
      FUZZ_CHECK(host == bucket + "." + e.host);
      FUZZ_CHECK(*decoded == "/" + key);
    }
  } else {
    url_path = e.base_path + "/" + aws::UriEncode(path, /*keep_slash=*/true);
  }

  aws::HttpRequest req;
  req.method = method;
  req.url = e.scheme + "://" + host + url_path + "?max-items=" + aws::UriEncode(query_value, false) +
            "&marker=" + aws::UriEncode(key, false);
  req.headers = headers;
  aws::Body body = aws::Body::FromString(body_text);
  req.body = &body;

  aws::Credentials creds{"AKIDEXAMPLE", kSecret, token};
  aws::SigningParams params;
  params.service = aws::SigningName(service);
  params.region = e.signing_region;
  params.s3 = s3;
  params.time = std::chrono::system_clock::from_time_t(static_cast<time_t>(when));

  std::string err;
  FUZZ_CHECK(aws::SignV4(req, creds, params, &err));
  FUZZ_CHECK(Count(req.headers, "Authorization") == 1);
  FUZZ_CHECK(Count(req.headers, "X-Amz-Date") == 1);
  FUZZ_CHECK(Count(req.headers, "X-Amz-Security-Token") == (token.empty() ? 0 : 1));
  if (s3) FUZZ_CHECK(Count(req.headers, "X-Amz-Content-Sha256") == 1);
  const std::string amz_date = *aws::FindHeader(req.headers, "X-Amz-Date");
  FUZZ_CHECK(amz_date == aws::AmzDate(params.time));
  FUZZ_CHECK(amz_date.size() == 16 && amz_date[8] == 'T' && amz_date[15] == 'Z');

  const std::string auth = *aws::FindHeader(req.headers, "Authorization");
  const std::string prefix = "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/" + amz_date.substr(0, 8) +
                             "/" + params.region + "/" + params.service + "/aws4_request, SignedHeaders=";
  FUZZ_CHECK(auth.rfind(prefix, 0) == 0);
  const size_t sig_at = auth.rfind(", Signature=");
  FUZZ_CHECK(sig_at != std::string::npos && sig_at >= prefix.size());
  const std::string signature = auth.substr(sig_at + 12);
  FUZZ_CHECK(signature.size() == 64 && IsLowerHex(signature));
  const std::string signed_list = auth.substr(prefix.size(), sig_at - prefix.size());
  std::vector<std::string> names = Split(signed_list, ';');
  for (size_t i = 1; i < names.size(); ++i) FUZZ_CHECK(names[i - 1] < names[i]);
  bool has_host = false, has_date = false;
  for (const std::string& n : names) {
    for (char c : n) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    FUZZ_CHECK(n != "user-agent" && n != "authorization");
    has_host = has_host || n == "host";
    has_date = has_date || n == "x-amz-date";
  }
  FUZZ_CHECK(has_host && has_date);

  // The canonical request lists the same headers and, for services other than S3, a
  // normalised path.
  std::string canon_names;
  const std::string canonical = aws::CanonicalRequest(req, params, "UNSIGNED-PAYLOAD", &canon_names);
  FUZZ_CHECK(canon_names == signed_list);
  std::vector<std::string> lines = Split(canonical, '\n');
  FUZZ_CHECK(lines.size() >= 6);
  FUZZ_CHECK(!lines[1].empty() && lines[1][0] == '/');
  if (!s3) {
    std::vector<std::string> segs = Split(lines[1].substr(1), '/');
    for (size_t i = 0; i < segs.size(); ++i) {
      FUZZ_CHECK(segs[i] != "." && segs[i] != "..");
      if (i + 1 < segs.size()) FUZZ_CHECK(!segs[i].empty());
    }
  }
  std::vector<std::string> pairs = Split(lines[2], '&');
  for (size_t i = 1; i < pairs.size(); ++i) FUZZ_CHECK(pairs[i - 1] <= pairs[i]);

  // A retry signs the signed request again: same headers, same signature.
  aws::HttpRequest again = req;
  FUZZ_CHECK(aws::SignV4(again, creds, params, &err));
  FUZZ_CHECK(*aws::FindHeader(again.headers, "Authorization") == auth);
  FUZZ_CHECK(again.headers.size() == req.headers.size());

  // The secret is in no header and not in the canonical request (unless the input holds it).
  if (std::string_view(reinterpret_cast<const char*>(data), size).find(kSecret) ==
      std::string_view::npos) {
    for (const auto& [k, v] : req.headers) {
      FUZZ_CHECK(k.find(kSecret) == std::string::npos && v.find(kSecret) == std::string::npos);
    }
    FUZZ_CHECK(canonical.find(kSecret) == std::string::npos);
  }
  return 0;
}
