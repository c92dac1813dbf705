// The client layer against the local AWS stack (moto behind a signature-checking gateway) and
// against s3rver: every operation the tool sends, the uploader's boundaries and failures,
// throttling, credentials from files and processes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aws/client.h"
#include "aws/sigv4.h"
#include "aws/test_http_server.h"
#include "aws/uploader.h"
#include "aws/waiter.h"
#include "env.h"
#include "test_util.h"

namespace wexil::aws {
namespace {

using ::testing::HasSubstr;

constexpr char kAllUsers[] = "uri=http://acs.amazonaws.com/groups/global/AllUsers";

class AwsStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = wexil::testing::StackEndpoint();
    if (endpoint_.empty()) GTEST_SKIP() << "the local AWS stack is not running";
    testing::ClearAwsEnv(env_);
    env_.Set("HOME", home_.path().string());
    env_.Set("AWS_ACCESS_KEY_ID", "AKIAWEXILTESTKEY0001");
    env_.Set("AWS_SECRET_ACCESS_KEY", "wexil+test/secret=KEY%0001");
    env_.Set("AWS_ENDPOINT_URL", endpoint_);
    Control("POST", "/_wexil/reset", "");
  }

  // A call of the stack's control interface (unsigned JSON).
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const std::string& body) {
    Transport t(TransportOptions{});
    Body b = Body::FromString(body);
    HttpRequest r;
    r.method = method;
    r.url = endpoint_ + path;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = &b;
    HttpResponse resp;
    TransportError err;
    EXPECT_TRUE(t.Send(r, &resp, &err)) << err.message;
    return nlohmann::json::parse(resp.body, nullptr, false);
  }
  nlohmann::json Log(const std::string& operation) {
    return Control("GET", "/_wexil/log?operation=" + operation, "")["entries"];
  }

  std::unique_ptr<Client> Make(Service s, std::optional<std::string> region) {
    auto c = NewClient(s, std::move(region));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Text());
    return c.ok() ? std::move(c).value() : nullptr;
  }

  // A file of `size` bytes of a fixed pattern; returns its path.
  std::string MakeFile(const std::string& name, int64_t size) {
    std::string p = (home_.path() / name).string();
    std::ofstream f(p, std::ios::binary);
    std::string chunk(1 << 16, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 31 + 7) % 253);
    for (int64_t done = 0; done < size;) {
      int64_t n = std::min<int64_t>(chunk.size(), size - done);
      f.write(chunk.data(), n);
      done += n;
    }
    return p;
  }

  Outcome<Response> Call(Client& c, const std::string& op, Members m, std::string body = "") {
    Request r;
    r.operation = op;
    r.members = std::move(m);
    r.body = Body::FromString(std::move(body));
    return c.Call(r);
  }

  void CreateBucket(const std::string& bucket, const std::string& region) {
    auto s3 = Make(Service::kS3, region);
    std::string body;
    if (region != "us-east-1") {
      body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
             "<LocationConstraint>" + region + "</LocationConstraint></CreateBucketConfiguration>";
    }
    auto out = Call(*s3, "CreateBucket", {{"Bucket", bucket}}, body);
    ASSERT_TRUE(out.ok()) << out.error().Text();
  }

  std::string endpoint_;
  testing::ScopedEnvVars env_;
  wexil::testing::TempDir home_;
};

TEST_F(AwsStackTest, S3BucketOperations) {
  auto s3 = Make(Service::kS3, "eu-west-1");
  auto head = Call(*s3, "HeadBucket", {{"Bucket", "site-bucket"}});
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().code, "NotFound");
  EXPECT_THAT(head.error().Text(), ::testing::StartsWith("NotFound: Not Found\n\tstatus code: 404, request id: "));
  EXPECT_THAT(head.error().Text(), HasSubstr(", host id: "));

  CreateBucket("site-bucket", "eu-west-1");
  ASSERT_TRUE(Call(*s3, "HeadBucket", {{"Bucket", "site-bucket"}}).ok());
  auto web = Call(*s3, "GetBucketWebsite", {{"Bucket", "site-bucket"}});
  ASSERT_FALSE(web.ok());
  EXPECT_EQ(web.error().code, "NoSuchWebsiteConfiguration");
  auto put = Call(*s3, "PutBucketWebsite", {{"Bucket", "site-bucket"}},
                  "<WebsiteConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                  "<IndexDocument><Suffix>index.html</Suffix></IndexDocument>"
                  "</WebsiteConfiguration>");
  ASSERT_TRUE(put.ok()) << put.error().Text();
  web = Call(*s3, "GetBucketWebsite", {{"Bucket", "site-bucket"}});
  ASSERT_TRUE(web.ok()) << web.error().Text();
  EXPECT_EQ(web.value().Text("IndexDocument/Suffix"), "index.html");

  // Public access settings and object ownership (Content-MD5 is sent for these).
  auto pab = Call(*s3, "PutPublicAccessBlock", {{"Bucket", "site-bucket"}},
                  "<PublicAccessBlockConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                  "<BlockPublicAcls>false</BlockPublicAcls><IgnorePublicAcls>false</IgnorePublicAcls>"
                  "<BlockPublicPolicy>true</BlockPublicPolicy><RestrictPublicBuckets>true"
                  "</RestrictPublicBuckets></PublicAccessBlockConfiguration>");
  ASSERT_TRUE(pab.ok()) << pab.error().Text();
  auto own = Call(*s3, "PutBucketOwnershipControls", {{"Bucket", "site-bucket"}},
                  "<OwnershipControls xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Rule>"
                  "<ObjectOwnership>ObjectWriter</ObjectOwnership></Rule></OwnershipControls>");
  ASSERT_TRUE(own.ok()) << own.error().Text();
  auto got = Call(*s3, "GetPublicAccessBlock", {{"Bucket", "site-bucket"}});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got.value().Text("BlockPublicAcls"), "false");

  // The bucket lives in eu-west-1: a client of another region gets the region error.
  auto other = Make(Service::kS3, "ap-south-1");
  auto wrong = Call(*other, "HeadBucket", {{"Bucket", "site-bucket"}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().Text(),
              ::testing::StartsWith("BucketRegionError: incorrect region, the bucket is not in "
                                    "'ap-south-1' region\n\tstatus code: 301, request id: "));
}

TEST_F(AwsStackTest, UploadBoundaryAndContent) {
  Control("POST", "/_wexil/s3defaults",
          R"({"object_ownership": "ObjectWriter", "block_public_access": false})");
  CreateBucket("up-bucket", "us-east-1");
  auto setup = Uploader::New("us-east-1");
  ASSERT_TRUE(setup.ok());
  auto up = std::move(setup).value();
  struct Case {
    std::string key;
    int64_t size;
    bool multipart;
    std::vector<int64_t> parts;
  };
  std::vector<Case> cases = {
      {"exact.bin", kDefaultPartSize, false, {}},
      {"dir/one more.bin", kDefaultPartSize + 1, true, {kDefaultPartSize, 1}},
      {"caf\xc3\xa9 +%.bin", 3 * kDefaultPartSize + 17, true,
       {kDefaultPartSize, kDefaultPartSize, kDefaultPartSize, 17}},
      {"empty.html", 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Control("DELETE", "/_wexil/log", "");
    std::string path = MakeFile("f.bin", c.size);
    UploadInput in;
    in.bucket = "up-bucket";
    in.key = c.key;
    in.path = path;
    in.content_type = "application/x-test";
    in.grant_read = kAllUsers;
    auto out = up->Upload(in);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(Log("PutObject").size(), c.multipart ? 0u : 1u);
    nlohmann::json parts = Log("UploadPart");
    ASSERT_EQ(parts.size(), c.parts.size());
    std::map<int64_t, int64_t> got;
    for (const auto& p : parts) {
      got[std::stoll(p["query"]["partNumber"].get<std::string>())] = p["body_length"];
    }
    for (size_t i = 0; i < c.parts.size(); ++i) EXPECT_EQ(got[i + 1], c.parts[i]);
    const nlohmann::json log = Control("GET", "/_wexil/log", "");
    for (const auto& e : log["entries"]) {
      std::string ua;
      for (const auto& h : e["headers"]) {
        if (h[0] == "User-Agent") ua = h[1];
      }
      EXPECT_THAT(ua, ::testing::EndsWith(" S3Manager")) << e["operation"];
    }
    // What arrived: the bytes, the type and the public read grant.
    auto s3 = Make(Service::kS3, "us-east-1");
    auto obj = Call(*s3, "GetObject", {{"Bucket", "up-bucket"}, {"Key", c.key}});
    ASSERT_TRUE(obj.ok()) << obj.error().Text();
    EXPECT_EQ(obj.value().body.size(), static_cast<size_t>(c.size));
    EXPECT_EQ(Sha256Hex(obj.value().body), Sha256Hex(wexil::testing::ReadFile(path)));
    EXPECT_EQ(obj.value().Header("Content-Type"), "application/x-test");
    auto acl = Call(*s3, "GetObjectAcl", {{"Bucket", "up-bucket"}, {"Key", c.key}});
    ASSERT_TRUE(acl.ok());
    EXPECT_THAT(acl.value().body, HasSubstr("http://acs.amazonaws.com/groups/global/AllUsers"));
  }
  EXPECT_TRUE(InFlightUploads().empty());
}

TEST_F(AwsStackTest, FailedPartAbortsTheUpload) {
  Control("POST", "/_wexil/s3defaults",
          R"({"object_ownership": "ObjectWriter", "block_public_access": false})");
  CreateBucket("fail-bucket", "us-east-1");
  // S3 refuses the second part; the others succeed.
  Control("POST", "/_wexil/script",
          R"({"operation": "s3:UploadPart", "status": 400, "code": "InvalidArgument",
              "message": "Part number must be an integer", "match": {"query": {"partNumber": "2"}}})");
  auto up = std::move(Uploader::New("us-east-1")).value();
  UploadInput in;
  in.bucket = "fail-bucket";
  in.key = "big.bin";
  in.path = MakeFile("big.bin", 3 * kDefaultPartSize);
  auto out = up->Upload(in);
  ASSERT_FALSE(out.ok());
  std::string text = out.error().Text();
  auto create = Log("CreateMultipartUpload");
  ASSERT_EQ(create.size(), 1u);
  auto abort = Log("AbortMultipartUpload");
  ASSERT_EQ(abort.size(), 1u);
  std::string id = abort[0]["query"]["uploadId"];
  EXPECT_THAT(text, ::testing::StartsWith("MultipartUpload: upload multipart failed\n\tupload id: " +
                                          id + "\ncaused by: InvalidArgument: Part number must "
                                               "be an integer\n\tstatus code: 400, request id: "));
  EXPECT_TRUE(Log("CompleteMultipartUpload").empty());
  auto s3 = Make(Service::kS3, "us-east-1");
  auto list = Call(*s3, "ListMultipartUploads", {{"Bucket", "fail-bucket"}});
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(xml::FindAll(list.value().Root(), "Upload").empty()) << list.value().body;
  EXPECT_TRUE(InFlightUploads().empty());

  // A failure injected by the hook, and a failing completion, abort too.
  Control("DELETE", "/_wexil/log", "");
  UploaderOptions opts;
  opts.part_hook = [](int part) -> std::optional<ServiceError> {
    if (part == 3) return ServiceError::Local("RequestError", "send request failed", "injected");
    return std::nullopt;
  };
  auto hooked = std::move(Uploader::New("us-east-1", opts)).value();
  out = hooked->Upload(in);
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().Text(), HasSubstr("\ncaused by: RequestError: send request failed\n"
                                            "caused by: injected"));
  EXPECT_EQ(Log("AbortMultipartUpload").size(), 1u);
  Control("POST", "/_wexil/script",
          R"({"operation": "s3:CompleteMultipartUpload", "status": 400, "code": "InvalidPart",
              "message": "One or more of the specified parts could not be found."})");
  out = up->Upload(in);
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().Text(), HasSubstr("caused by: InvalidPart: One or more"));
  EXPECT_EQ(Log("AbortMultipartUpload").size(), 2u);
  list = Call(*s3, "ListMultipartUploads", {{"Bucket", "fail-bucket"}});
  EXPECT_TRUE(xml::FindAll(list.value().Root(), "Upload").empty()) << list.value().body;
}

TEST_F(AwsStackTest, InterruptAbortsInFlightUploads) {
  ScopedFakeEnv fake;  // the retries of the refused parts are not waited out
  CreateBucket("int-bucket", "us-east-1");
  auto aborter = Make(Service::kS3, "us-east-1");
  UploaderOptions opts;
  opts.concurrency = 1;
  std::vector<InFlightUpload> seen;
  int aborted = -1;
  // What an interrupt handler's thread does while part 2 is about to go out.
  opts.part_hook = [&](int part) -> std::optional<ServiceError> {
    if (part == 2) {
      seen = InFlightUploads();
      aborted = AbortInFlightUploads(*aborter);
    }
    return std::nullopt;
  };
  auto up = std::move(Uploader::New("us-east-1", opts)).value();
  UploadInput in;
  in.bucket = "int-bucket";
  in.key = "big.bin";
  in.path = MakeFile("big.bin", 2 * kDefaultPartSize + 1);
  auto out = up->Upload(in);
  ASSERT_FALSE(out.ok());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bucket, "int-bucket");
  EXPECT_EQ(seen[0].key, "big.bin");
  EXPECT_EQ(aborted, 1);
  // AWS answers the part of an aborted upload with NoSuchUpload; moto with a 500.
  EXPECT_THAT(out.error().Text(), HasSubstr("\tupload id: " + seen[0].upload_id + "\ncaused by: "));
  EXPECT_TRUE(InFlightUploads().empty());
  auto list = Call(*aborter, "ListMultipartUploads", {{"Bucket", "int-bucket"}});
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(xml::FindAll(list.value().Root(), "Upload").empty()) << list.value().body;
}

TEST_F(AwsStackTest, ThrottlingThenSuccessAndOkWithErrorBody) {
  ScopedFakeEnv fake;  // the retry pauses are not waited out
  CreateBucket("t-bucket", "us-east-1");
  Control("POST", "/_wexil/script",
          R"({"operation": "s3:GetBucketWebsite", "status": 503, "code": "SlowDown",
              "message": "Please reduce your request rate.", "times": 2})");
  auto s3 = Make(Service::kS3, "us-east-1");
  auto out = Call(*s3, "GetBucketWebsite", {{"Bucket", "t-bucket"}});
  EXPECT_EQ(out.code(), "NoSuchWebsiteConfiguration");  // the real answer after two SlowDowns
  EXPECT_EQ(Log("GetBucketWebsite").size(), 3u);
  EXPECT_EQ(fake->sleeps().size(), 2u);

  Control("POST", "/_wexil/script",
          R"({"operation": "acm:ListCertificates", "status": 400, "code": "ThrottlingException",
              "message": "Rate exceeded", "times": 3})");
  auto acm = Make(Service::kAcm, "us-east-1");
  auto l = acm->CallJson("ListCertificates", nlohmann::json::object());
  ASSERT_FALSE(l.ok());
  EXPECT_THAT(l.error().Text(),
              ::testing::StartsWith("ThrottlingException: Rate exceeded\n\tstatus code: 400, "
                                    "request id: "));
  EXPECT_EQ(Log("ListCertificates").size(), 3u);

  // CompleteMultipartUpload answered 200 with an <Error> body is a failure.
  Control("POST", "/_wexil/script",
          R"({"operation": "s3:CompleteMultipartUpload", "status": 200, "code": "InternalError",
              "message": "We encountered an internal error. Please try again.", "times": 5})");
  auto up = std::move(Uploader::New("us-east-1")).value();
  UploadInput in;
  in.bucket = "t-bucket";
  in.key = "k";
  in.path = MakeFile("k", kDefaultPartSize + 10);
  auto res = up->Upload(in);
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().Text(),
              HasSubstr("caused by: InternalError: We encountered an internal error. Please try "
                        "again.\n\tstatus code: 200, request id: "));
  EXPECT_EQ(Log("CompleteMultipartUpload").size(), 3u);  // retried as AWS advises
  EXPECT_EQ(Log("AbortMultipartUpload").size(), 1u);
}

TEST_F(AwsStackTest, DnsAndCertificateAndDomainOperations) {
  auto d = Control("POST", "/_wexil/domains", R"({"domain": "example.com", "hosted_zone": true})");
  std::string zone = d["hosted_zone_id"];
  auto r53 = Make(Service::kRoute53, "us-east-1");
  auto zones = Call(*r53, "ListHostedZones", {});
  ASSERT_TRUE(zones.ok()) << zones.error().Text();
  std::string id;
  for (pugi::xml_node z : xml::FindAll(zones.value().Root(), "HostedZones/HostedZone")) {
    if (xml::TextOr(z, "Name") == "example.com.") id = xml::TextOr(z, "Id");
  }
  ASSERT_EQ(id, zone);
  const std::string change =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ChangeResourceRecordSetsRequest "
      "xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\"><ChangeBatch><Comment>c</Comment>"
      "<Changes><Change><Action>CREATE</Action><ResourceRecordSet><Name>www.example.com</Name>"
      "<Type>CNAME</Type><TTL>300</TTL><ResourceRecords><ResourceRecord><Value>x.example.net"
      "</Value></ResourceRecord></ResourceRecords></ResourceRecordSet></Change></Changes>"
      "</ChangeBatch></ChangeResourceRecordSetsRequest>";
  auto ch = Call(*r53, "ChangeResourceRecordSets", {{"HostedZoneId", id}}, change);
  ASSERT_TRUE(ch.ok()) << ch.error().Text();
  auto again = Call(*r53, "ChangeResourceRecordSets", {{"HostedZoneId", id}}, change);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, "InvalidChangeBatch");
  auto rr = Call(*r53, "ListResourceRecordSets", {{"HostedZoneId", id}});
  ASSERT_TRUE(rr.ok()) << rr.error().Text();
  bool found = false;
  for (pugi::xml_node s : xml::FindAll(rr.value().Root(), "ResourceRecordSets/ResourceRecordSet")) {
    found = found || (xml::TextOr(s, "Name") == "www.example.com." && xml::TextOr(s, "Type") == "CNAME");
  }
  EXPECT_TRUE(found) << rr.value().body;

  auto acm = Make(Service::kAcm, "us-east-1");
  auto req = acm->CallJson("RequestCertificate", {{"DomainName", "example.com"},
                                                  {"SubjectAlternativeNames", {"*.example.com"}},
                                                  {"ValidationMethod", "DNS"}});
  ASSERT_TRUE(req.ok()) << req.error().Text();
  std::string arn = req.value()["CertificateArn"];
  auto list = acm->CallJson("ListCertificates", nlohmann::json::object());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value()["CertificateSummaryList"][0]["DomainName"], "example.com");
  auto desc = acm->CallJson("DescribeCertificate", {{"CertificateArn", arn}});
  ASSERT_TRUE(desc.ok());
  EXPECT_EQ(desc.value()["Certificate"]["DomainValidationOptions"][0]["ValidationStatus"],
            "PENDING_VALIDATION");
  auto missing = acm->CallJson("DescribeCertificate",
                               {{"CertificateArn", arn.substr(0, arn.size() - 4) + "0000"}});
  EXPECT_EQ(missing.code(), "ResourceNotFoundException");

  auto dom = Make(Service::kRoute53Domains, "us-east-1");
  auto held = dom->CallJson("GetDomainDetail", {{"DomainName", "example.com"}});
  ASSERT_TRUE(held.ok()) << held.error().Text();
  auto not_held = dom->CallJson("GetDomainDetail", {{"DomainName", "other.com"}});
  ASSERT_FALSE(not_held.ok());
  EXPECT_THAT(not_held.error().Text(), HasSubstr("Domain other.com not found in"));
  auto avail = dom->CallJson("CheckDomainAvailability", {{"DomainName", "other.com"}});
  ASSERT_TRUE(avail.ok());
  EXPECT_EQ(avail.value()["Availability"], "AVAILABLE");
  nlohmann::json contact = {{"AddressLine1", "1 Road"}, {"AddressLine2", ""}, {"City", "Town"},
                            {"ContactType", "PERSON"}, {"CountryCode", "US"},
                            {"Email", "a@b.c"}, {"FirstName", "A"}, {"LastName", "B"},
                            {"PhoneNumber", "+1.5555555555"}, {"State", "WA"},
                            {"ZipCode", "98101"}};
  auto reg = dom->CallJson("RegisterDomain",
                           {{"DomainName", "other.com"}, {"DurationInYears", 1},
                            {"AutoRenew", false}, {"AdminContact", contact},
                            {"RegistrantContact", contact}, {"TechContact", contact}});
  ASSERT_TRUE(reg.ok()) << reg.error().Text();
  auto op = dom->CallJson("GetOperationDetail", {{"OperationId", reg.value()["OperationId"]}});
  ASSERT_TRUE(op.ok());
  EXPECT_EQ(op.value()["Status"], "SUCCESSFUL");
}

TEST_F(AwsStackTest, CloudFrontOperationsAndWaiter) {
  ScopedFakeEnv fake;
  auto cf = Make(Service::kCloudFront, std::nullopt);
  auto list = Call(*cf, "ListDistributions", {});
  ASSERT_TRUE(list.ok()) << list.error().Text();
  const std::string origin = "b.s3-website-us-east-1.amazonaws.com";
  std::string config =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DistributionConfig "
      "xmlns=\"http://cloudfront.amazonaws.com/doc/2017-10-30/\"><CallerReference>ref-1"
      "</CallerReference><Comment></Comment><DefaultCacheBehavior><ForwardedValues><Cookies>"
      "<Forward>none</Forward></Cookies><QueryString>false</QueryString></ForwardedValues>"
      "<MinTTL>0</MinTTL><TargetOriginId>S3-b</TargetOriginId><TrustedSigners><Enabled>false"
      "</Enabled><Quantity>0</Quantity></TrustedSigners><ViewerProtocolPolicy>redirect-to-https"
      "</ViewerProtocolPolicy></DefaultCacheBehavior><Enabled>true</Enabled><Origins><Items>"
      "<Origin><CustomOriginConfig><HTTPPort>80</HTTPPort><HTTPSPort>443</HTTPSPort>"
      "<OriginProtocolPolicy>http-only</OriginProtocolPolicy></CustomOriginConfig><DomainName>" +
      origin + "</DomainName><Id>S3-b</Id></Origin></Items><Quantity>1</Quantity></Origins>"
      "</DistributionConfig>";
  auto created = Call(*cf, "CreateDistribution", {}, config);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  std::string id = created.value().Text("Id");
  ASSERT_FALSE(id.empty()) << created.value().body;
  Control("POST", "/_wexil/override",
          R"({"operation": "cloudfront:GetDistribution", "path": "Status",
              "values": ["InProgress", "InProgress"]})");
  bool reached = WaitUntilXml([&] { return Call(*cf, "GetDistribution", {{"Id", id}}); },
                              "Status", "Deployed", std::chrono::seconds(60), 25);
  EXPECT_TRUE(reached);
  EXPECT_EQ(Log("GetDistribution").size(), 3u);
  EXPECT_EQ(fake->sleeps().size(), 2u);
  list = Call(*cf, "ListDistributions", {});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value().Text("Items/DistributionSummary/Origins/Items/Origin/DomainName"), origin);

  auto inv = Call(*cf, "CreateInvalidation", {{"DistributionId", id}},
                  "<InvalidationBatch xmlns=\"http://cloudfront.amazonaws.com/doc/2017-10-30/\">"
                  "<CallerReference>r</CallerReference><Paths><Items><Path>/*</Path></Items>"
                  "<Quantity>1</Quantity></Paths></InvalidationBatch>");
  ASSERT_TRUE(inv.ok()) << inv.error().Text();
  std::string inv_id = inv.value().Text("Id");
  auto get = Call(*cf, "GetInvalidation", {{"DistributionId", id}, {"Id", inv_id}});
  ASSERT_TRUE(get.ok()) << get.error().Text();
  EXPECT_EQ(get.value().Text("Status"), "Completed");
  auto none = Call(*cf, "GetDistribution", {{"Id", "ENOSUCH"}});
  EXPECT_EQ(none.code(), "NoSuchDistribution");
}

TEST_F(AwsStackTest, CredentialsFromFilesAndProcess) {
  env_.Unset("AWS_ACCESS_KEY_ID");
  env_.Unset("AWS_SECRET_ACCESS_KEY");
  auto r53 = Make(Service::kRoute53, "us-east-1");
  auto out = Call(*r53, "ListHostedZones", {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().code, "NoCredentialProviders");
  EXPECT_TRUE(Log("ListHostedZones").empty());

  home_.Write(".aws/credentials",
              "[default]\naws_access_key_id = AKIAWEXILTESTKEY0001\n"
              "aws_secret_access_key = wexil+test/secret=KEY%0001\n");
  r53 = Make(Service::kRoute53, "us-east-1");
  out = Call(*r53, "ListHostedZones", {});
  EXPECT_TRUE(out.ok()) << out.error().Text();

  home_.Write("cred.sh",
              "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"AKIAWEXILTESTKEY0001\", "
              "\"SecretAccessKey\": \"wexil+test/secret=KEY%0001\"}'\n");
  std::string script = (home_.path() / "cred.sh").string();
  chmod(script.c_str(), 0755);
  home_.Write(".aws/config", "[profile proc]\ncredential_process = " + script + "\n");
  env_.Set("AWS_PROFILE", "proc");
  auto s3 = Make(Service::kS3, "us-east-1");
  auto head = Call(*s3, "HeadBucket", {{"Bucket", "nope-bucket"}});
  EXPECT_EQ(head.code(), "NotFound");  // signed correctly: the bucket is simply absent

  // Wrong keys are refused by the signature check.
  home_.Write(".aws/config", "[profile bad]\naws_access_key_id = AKIAWEXILTESTKEY0001\n"
                             "aws_secret_access_key = wrong\n");
  env_.Set("AWS_PROFILE", "bad");
  r53 = Make(Service::kRoute53, "us-east-1");
  EXPECT_EQ(Call(*r53, "ListHostedZones", {}).code(), "SignatureDoesNotMatch");
}

TEST_F(AwsStackTest, StsQueryProtocol) {
  auto sts = Make(Service::kSts, "us-east-1");
  auto who = Call(*sts, "GetCallerIdentity", {});
  ASSERT_TRUE(who.ok()) << who.error().Text();
  EXPECT_EQ(who.value().Text("GetCallerIdentityResult/Account"), "123456789012");
  auto entry = Log("GetCallerIdentity").at(0);
  EXPECT_EQ(entry["body"], "Action=GetCallerIdentity&Version=2011-06-15");
}

TEST_F(AwsStackTest, S3rverUploads) {
  std::string s3rver = wexil::testing::StackStateValue("S3RVER_URL");
  if (s3rver.empty()) GTEST_SKIP() << "s3rver is not running";
  env_.Set("AWS_ENDPOINT_URL_S3", s3rver);
  // s3rver keeps its buckets across the stack's resets: a name of this run's own.
  const std::string bucket = "s3rver-" + std::to_string(getpid()) + "-" +
                             std::to_string(std::chrono::system_clock::now().time_since_epoch().count() % 1000000);
  CreateBucket(bucket, "us-east-1");
  auto up = std::move(Uploader::New("us-east-1")).value();
  for (int64_t size : {int64_t{0}, int64_t{1000}, kDefaultPartSize, kDefaultPartSize + 1}) {
    SCOPED_TRACE(size);
    std::string path = MakeFile("s.bin", size);
    int fd = open(path.c_str(), O_RDONLY);
    UploadInput in;
    in.bucket = bucket;
    in.key = "a dir/caf\xc3\xa9+" + std::to_string(size) + ".bin";
    in.fd = fd;
    in.content_type = "text/plain";
    auto out = up->Upload(in);
    close(fd);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(out.value().parts, size > kDefaultPartSize ? 2 : 0);
    auto s3 = Make(Service::kS3, "us-east-1");
    auto obj = Call(*s3, "GetObject", {{"Bucket", bucket}, {"Key", in.key}});
    ASSERT_TRUE(obj.ok()) << obj.error().Text();
    EXPECT_EQ(Sha256Hex(obj.value().body), Sha256Hex(wexil::testing::ReadFile(path)));
  }
}

}  // namespace
}  // namespace wexil::aws
