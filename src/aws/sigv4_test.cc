// The signer against botocore's: every request of the table is signed by both, and the
// Authorization headers must be identical.
#include "aws/sigv4.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_util.h"

namespace wexil::aws {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct SignCase {
  std::string name;
  std::string service;
  bool s3;
  std::string method;
  std::string url;
  Headers headers;
  std::string body;
  std::string token;
  bool file_body = false;
};

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string RunOracle(const std::string& input, const testing::TempDir& dir) {
  std::string in = (dir.path() / "cases.json").string();
  std::ofstream(in) << input;
  std::string cmd = "python3 " WEXIL_SOURCE_DIR "/src/aws/testdata/sigv4_oracle.py < " + in;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(AwsSigV4Test, MatchesBotocore) {
  const std::string secret = "wexil+test/secret=KEY%0001";
  const std::string akid = "AKIAWEXILTESTKEY0001";
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1765929845));
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);

  std::vector<SignCase> cases = {
      {"s3 key with space, plus and percent", "s3", true, "GET",
       "https://blog-bucket.s3.eu-west-1.amazonaws.com/a%20b/c%2Bd%25e.txt", {}, "", ""},
      {"s3 unicode key", "s3", true, "PUT",
       "https://s3.eu-west-1.amazonaws.com/my.bucket/caf%C3%A9/%E2%9C%93%20x.html",
       {{"Content-Type", "text/html"},
        {"x-amz-grant-read", "uri=http://acs.amazonaws.com/groups/global/AllUsers"}},
       "<p>hi</p>", ""},
      {"s3 query words", "s3", true, "POST",
       "https://b.s3.us-east-1.amazonaws.com/k?uploads", {{"User-Agent", "x S3Manager"}}, "", ""},
      {"s3 part with token", "s3", true, "PUT",
       "https://b.s3.us-east-1.amazonaws.com/dir/k?partNumber=2&uploadId=a%2Bb%3D%3D", {},
       "part-bytes", "FQoGZXIvYXdzEJr//////////wEaDM+token=="},
      {"s3 sorted query", "s3", true, "GET",
       "https://b.s3.us-east-1.amazonaws.com/?prefix=a%20b&list-type=2&max-keys=10", {}, "", ""},
      {"s3 dot segments are kept", "s3", true, "GET",
       "http://127.0.0.1:9000/bucket/a/./b/../c", {}, "", ""},
      {"s3 file body", "s3", true, "PUT", "https://b.s3.us-east-1.amazonaws.com/big.bin",
       {{"Content-Type", "application/octet-stream"}}, big, "", true},
      {"route53 list with query", "route53", false, "GET",
       "https://route53.amazonaws.com/2013-04-01/hostedzone/Z1D633PJN98FT9/rrset?name=a.example.com.&maxitems=1",
       {}, "", ""},
      {"route53 change batch", "route53", false, "POST",
       "https://route53.amazonaws.com/2013-04-01/hostedzone/Z1/rrset/",
       {{"Content-Type", "application/xml"}},
       "<ChangeResourceRecordSetsRequest xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\"/>",
       ""},
      {"cloudfront encoded path is encoded again", "cloudfront", false, "GET",
       "https://cloudfront.amazonaws.com/2017-10-30/distribution/E%2F1%20x/invalidation", {}, "",
       ""},
      {"non-s3 path is normalised", "cloudfront", false, "GET",
       "https://cloudfront.amazonaws.com/2017-10-30//distribution/./x/../E1", {}, "", ""},
      {"acm json with token and messy header", "acm", false, "POST",
       "https://acm.us-east-1.amazonaws.com/",
       {{"Content-Type", "application/x-amz-json-1.1"},
        {"X-Amz-Target", "CertificateManager.ListCertificates"},
        {"X-Custom", "  a   b  c "}},
       "{}", "session/token+with=chars"},
      {"empty body post", "route53domains", false, "POST",
       "https://route53domains.us-east-1.amazonaws.com/",
       {{"X-Amz-Target", "Route53Domains_v20140515.GetDomainDetail"}}, "", ""},
      {"custom endpoint with port", "acm", false, "POST", "http://127.0.0.1:4566/",
       {{"Content-Type", "application/x-amz-json-1.1"}}, "{\"DomainName\":\"\\u00e9.com\"}", ""},
  };

  testing::TempDir dir;
  std::string file = (dir.path() / "body.bin").string();
  nlohmann::json input = nlohmann::json::array();
  std::vector<std::string> ours;
  std::vector<std::string> our_sha;
  std::vector<int> fds;
  for (const SignCase& c : cases) {
    HttpRequest r;
    r.method = c.method;
    r.url = c.url;
    r.headers = c.headers;
    Body body;
    if (c.file_body) {
      std::ofstream(file, std::ios::binary) << std::string(100, 'P') << c.body;
      int fd = open(file.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      body = Body::FromFile(fd, 100, static_cast<int64_t>(c.body.size()));
    } else {
      body = Body::FromString(c.body);
    }
    r.body = &body;
    SigningParams params{c.service, c.service == "s3" ? "eu-west-1" : "us-east-1", c.s3, when};
    std::string err;
    ASSERT_TRUE(SignV4(r, {akid, secret, c.token}, params, &err)) << c.name << ": " << err;
    ours.push_back(FindHeader(r.headers, "Authorization").value_or(""));
    our_sha.push_back(FindHeader(r.headers, "X-Amz-Content-Sha256").value_or(""));
    // botocore gets the request as it stood before signing (plus the Host header we set).
    nlohmann::json h = nlohmann::json::array();
    for (const auto& [k, v] : r.headers) {
      std::string l = k;
      for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (l == "authorization" || l == "x-amz-date" || l == "x-amz-security-token" ||
          l == "x-amz-content-sha256") {
        continue;
      }
      h.push_back({k, v});
    }
    nlohmann::json j = {{"method", c.method},       {"url", c.url},
                        {"headers", h},             {"service", c.service},
                        {"region", params.region},  {"s3", c.s3},
                        {"time", 1765929845},       {"access_key", akid},
                        {"secret_key", secret},     {"token", c.token}};
    if (c.file_body) {
      j["body_file"] = {{"path", file}, {"offset", 100}, {"length", c.body.size()}};
    } else {
      j["body_hex"] = Hex(c.body);
    }
    input.push_back(j);
  }
  std::string out = RunOracle(input.dump(), dir);
  for (int fd : fds) close(fd);
  nlohmann::json got = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(got.is_array()) << "botocore oracle failed: " << out;
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ours[i], got[i]["authorization"].get<std::string>()) << cases[i].name;
    if (cases[i].s3) {
      EXPECT_EQ(our_sha[i], got[i]["content_sha256"].get<std::string>()) << cases[i].name;
      EXPECT_EQ(our_sha[i], Sha256Hex(cases[i].body)) << cases[i].name;
    }
    EXPECT_THAT(ours[i], Not(HasSubstr(secret))) << cases[i].name;
  }
}

TEST(AwsSigV4Test, SessionTokenIsSentAndSigned) {
  HttpRequest r;
  r.method = "GET";
  r.url = "https://acm.us-east-1.amazonaws.com/";
  SigningParams p{"acm", "us-east-1", false, std::chrono::system_clock::time_point()};
  ASSERT_TRUE(SignV4(r, {"AKID", "secret", "tok"}, p));
  EXPECT_EQ(FindHeader(r.headers, "X-Amz-Security-Token").value_or(""), "tok");
  EXPECT_THAT(FindHeader(r.headers, "Authorization").value_or(""),
              HasSubstr("SignedHeaders=host;x-amz-date;x-amz-security-token,"));
  // Signing twice (a retry) replaces the earlier signature instead of adding a second one.
  ASSERT_TRUE(SignV4(r, {"AKID", "secret", "tok"}, p));
  int auth = 0;
  for (const auto& h : r.headers) auth += h.first == "Authorization";
  EXPECT_EQ(auth, 1);
}

TEST(AwsSigV4Test, UnreadableFileBodyFails) {
  Body b = Body::FromFile(-2, 0, 10);
  b.fd = 999;  // not open
  HttpRequest r;
  r.method = "PUT";
  r.url = "https://b.s3.us-east-1.amazonaws.com/k";
  r.body = &b;
  std::string err;
  EXPECT_FALSE(SignV4(r, {"A", "S", ""}, {"s3", "us-east-1", true, {}}, &err));
  EXPECT_THAT(err, HasSubstr("read body"));
}

}  // namespace
}  // namespace wexil::aws
