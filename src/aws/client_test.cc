// The client against a scripted loopback server: request building, retries, clock skew,
// refusals before sending, set-up errors.
#include "aws/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aws/test_http_server.h"
#include "env.h"
#include "test_util.h"

namespace wexil::aws {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScriptedAnswer;

// Fixture giving each test an isolated environment: a scripted loopback server as the endpoint,
// keys in the environment, and a temporary HOME so no shared config or credential files from the
// machine running the tests are read.
class AwsClientTest : public ::testing::Test {
 protected:
  AwsClientTest() {
    // Clearing first keeps inherited AWS variables such as region, profile or max attempts from
    // changing what the tests observe; the Set calls below then add only what every test needs.
    testing::ClearAwsEnv(env_);
    env_.Set("HOME", home_.path().string());
    env_.Set("AWS_ACCESS_KEY_ID", "AKIAWEXILTESTKEY0001");
    env_.Set("AWS_SECRET_ACCESS_KEY", "wexil+test/secret=KEY%0001");
    // Every client built afterwards talks to server_ because of this line; a test that wants
    // another endpoint must set it before calling Make.
    env_.Set("AWS_ENDPOINT_URL", server_.url());
  }

  // Builds a client. On a set-up failure it records a non-fatal test failure carrying the error
  // text and returns null.
  std::unique_ptr<Client> Make(Service s, std::optional<std::string> region) {
    auto c = NewClient(s, std::move(region));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Text());
    return c.ok() ? std::move(c).value() : nullptr;
  }

  // Declared before the other members, so it is constructed first and destroyed last, after the
  // server and temp dir.
  testing::ScopedEnvVars env_;
  wexil::testing::TempDir home_;
  testing::TestHttpServer server_;
  // Its set_random and sleeps are what the retry tests use to fix and inspect backoff delays.
  ScopedFakeEnv fake_;
};

TEST_F(AwsClientTest, Route53SendsBareZoneIdAndQueryMembers) {
  auto c = Make(Service::kRoute53, "us-east-1");
  // Answers are queued before the call and consumed one per request in the order pushed.
  server_.Push({200, {}, "<ListResourceRecordSetsResponse xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\"><ResourceRecordSets><ResourceRecordSet><Name>a.example.com.</Name><Type>A</Type></ResourceRecordSet></ResourceRecordSets></ListResourceRecordSetsResponse>"});
  Request r;
  r.operation = "ListResourceRecordSets";
  // HostedZoneId carries its "/hostedzone/" prefix and StartRecordName contains a space; the
  // expected target shows the prefix stripped and the space encoded as %20 in the name query
  // parameter.
  r.members = {{"HostedZoneId", "/hostedzone/Z1D633PJN98FT9"}, {"StartRecordName", "a b.com."}};
  auto out = c->Call(r);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out.value().Text("ResourceRecordSets/ResourceRecordSet/Type"), "A");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/2013-04-01/hostedzone/Z1D633PJN98FT9/rrset?name=a%20b.com.");
  // The credential scope in the Authorization header shows the request was signed for region
  // us-east-1 and service route53.
  EXPECT_THAT(FindHeader(reqs[0].headers, "Authorization").value_or(""),
              HasSubstr("/us-east-1/route53/aws4_request"));
}

TEST_F(AwsClientTest, MembersCannotChangeTheRequestShape) {
  auto cf = Make(Service::kCloudFront, std::nullopt);
  auto r53 = Make(Service::kRoute53, "us-east-1");
  auto s3 = Make(Service::kS3, "eu-west-1");
  struct Case {
    Client* client;
    std::string op;
    Members members;
    std::string want_target;  // "" when refused before sending
  };
  // Path members are encoded as one segment each. Slashes, ?, = and # become percent escapes, so
  // they cannot add segments, a query or a fragment. A member that is exactly ".." is written as
  // %2E%2E, while dots inside a longer value stay literal.
  std::vector<Case> cases = {
      {cf.get(), "GetDistribution", {{"Id", "../distribution"}},
       "/2017-10-30/distribution/..%2Fdistribution"},
      {cf.get(), "GetDistribution", {{"Id", ".."}}, "/2017-10-30/distribution/%2E%2E"},
      {cf.get(), "GetInvalidation", {{"DistributionId", "E1?x=1#"}, {"Id", "I 1"}},
       "/2017-10-30/distribution/E1%3Fx%3D1%23/invalidation/I%201"},
      {r53.get(), "ListResourceRecordSets", {{"HostedZoneId", "/hostedzone/.."}},
       "/2013-04-01/hostedzone/%2E%2E/rrset"},
      {r53.get(), "ListResourceRecordSets", {{"HostedZoneId", "Z1/../../x"}},
       "/2013-04-01/hostedzone/Z1%2F..%2F..%2Fx/rrset"},
      {s3.get(), "PutObject", {{"Bucket", "b"}, {"Key", "k"}, {"ContentType", "text/html\r\nX-Evil: 1"}},
       ""},
      {s3.get(), "GetObject", {{"Bucket", "b"}, {"Key", "k"}, {"Nonsense", "1"}}, ""},
  };
  // Counts only the cases expected to reach the server, so after each sent case the server's
  // request count must equal it.
  size_t sent = 0;
  for (const Case& c : cases) {
    // An answer is queued for every case. The refused cases come last, so their unused answers
    // never shift the answers meant for cases that do send.
    server_.Push({200, {}, ""});
    Request r;
    r.operation = c.op;
    r.members = c.members;
    auto out = c.client->Call(r);
    if (c.want_target.empty()) {
      // A CR/LF pair in a member bound for a header and an unknown member name are both expected
      // to yield InvalidParameter.
      EXPECT_EQ(out.code(), "InvalidParameter") << c.op;
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().Text();
    ASSERT_EQ(server_.requests().size(), ++sent);
    EXPECT_EQ(server_.requests().back().target, c.want_target);
  }
}

TEST_F(AwsClientTest, MissingRequiredMemberIsRefusedBeforeSending) {
  auto c = Make(Service::kCloudFront, std::nullopt);
  Request r;
  r.operation = "CreateInvalidation";
  // A body is present but DistributionId, which fills the path, is not. The exact text shows a
  // count line followed by one "- " line per missing field.
  r.body = Body::FromString("<InvalidationBatch/>");
  auto out = c->Call(r);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(),
            "InvalidParameter: 1 validation error(s) found.\n- missing required field, "
            "CreateInvalidationInput.DistributionId.\n");
  // JSON members, and members below the XML body's root.
  auto acm = Make(Service::kAcm, "us-east-1");
  // For JSON calls the required fields are looked for in the JSON document; an empty object lacks
  // CertificateArn.
  auto j = acm->CallJson("DescribeCertificate", nlohmann::json::object());
  ASSERT_FALSE(j.ok());
  EXPECT_THAT(j.error().message,
              HasSubstr("missing required field, DescribeCertificateInput.CertificateArn."));
  auto r53 = Make(Service::kRoute53, "us-east-1");
  Request change;
  change.operation = "ChangeResourceRecordSets";
  change.members = {{"HostedZoneId", "Z1"}};
  // The root element is present but lacks ChangeBatch, so required members nested under the body's
  // root are checked too.
  change.body = Body::FromString("<ChangeResourceRecordSetsRequest><Other/></ChangeResourceRecordSetsRequest>");
  auto ch = r53->Call(change);
  ASSERT_FALSE(ch.ok());
  EXPECT_THAT(ch.error().message,
              HasSubstr("missing required field, ChangeResourceRecordSetsInput.ChangeBatch."));
  Request empty_bucket;
  empty_bucket.operation = "HeadBucket";
  // A present but empty Bucket trips the minimum-length rule rather than the missing-field rule.
  empty_bucket.members = {{"Bucket", ""}};
  auto s3 = Make(Service::kS3, "eu-west-1");
  auto hb = s3->Call(empty_bucket);
  ASSERT_FALSE(hb.ok());
  EXPECT_THAT(hb.error().message, HasSubstr("minimum field size of 1, HeadBucketInput.Bucket."));
  // None of the four refused calls reached the server.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AwsClientTest, RetriesThrottlingWithJitteredBackoff) {
  // With the random factor fixed at 0.5 the delays are deterministic: 500 ms after the first
  // failure and 1000 ms after the second, doubling per attempt. No sleep follows the success.
  fake_->set_random(0.5);
  auto c = Make(Service::kS3, "eu-west-1");
  // SlowDown, then a transient 500, then success.
  server_.Push({503, {}, "<Error><Code>SlowDown</Code><Message>Reduce</Message></Error>"});
  server_.Push({500, {}, "<Error><Code>InternalError</Code><Message>x</Message></Error>"});
  server_.Push({200, {}, ""});
  Request r;
  r.operation = "HeadBucket";
  r.members = {{"Bucket", "b"}};
  auto out = c->Call(r);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // Three requests mean both the 503 SlowDown and the 500 InternalError were treated as retryable.
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_THAT(fake_->sleeps(), ElementsAre(std::chrono::milliseconds(500),
                                           std::chrono::milliseconds(1000)));
}

TEST_F(AwsClientTest, RetryTable) {
  struct Case {
    std::string name;
    Service service;
    std::vector<ScriptedAnswer> answers;
    std::string max_attempts;
    size_t want_requests;
    std::string want_code;  // "" for success
  };
  // Template for an S3 XML error body; s3e replaces the first "%s" with the error code.
  const std::string s3err = "<Error><Code>%s</Code><Message>m</Message></Error>";
  auto s3e = [&](const std::string& code) {
    std::string b = s3err;
    b.replace(b.find("%s"), 2, code);
    return b;
  };
  // The first case uses the default of three attempts and reports the last answer, a 504 with an
  // empty body, as GatewayTimeout. A 403 AccessDenied is not retried. The 400 answers in the last
  // three cases are retried because of their error codes, not their status.
  std::vector<Case> cases = {
      {"exhausted after three", Service::kS3,
       {{500, {}, s3e("InternalError")}, {502, {}, ""}, {504, {}, ""}}, "", 3, "GatewayTimeout"},
      {"AWS_MAX_ATTEMPTS honoured", Service::kS3,
       {{503, {}, ""}, {503, {}, ""}, {503, {}, ""}, {503, {}, ""}, {200, {}, ""}}, "5", 5, ""},
      {"client error not retried", Service::kS3, {{403, {}, s3e("AccessDenied")}}, "", 1,
       "AccessDenied"},
      {"dropped connection retried", Service::kS3, {{0, {}, "", true}, {200, {}, ""}}, "", 2, ""},
      {"json throttling retried", Service::kAcm,
       {{400, {}, R"({"__type":"com.amazonaws.acm#ThrottlingException","message":"slow"})"},
        {200, {}, "{}"}},
       "", 2, ""},
      {"request timeout retried", Service::kCloudFront,
       {{400, {}, "<ErrorResponse><Error><Code>RequestTimeout</Code></Error></ErrorResponse>"},
        {200, {}, "<DistributionList/>"}},
       "", 2, ""},
      {"prior request not complete retried", Service::kRoute53,
       {{400, {}, "<ErrorResponse><Error><Code>PriorRequestNotComplete</Code></Error></ErrorResponse>"},
        {200, {}, "<ListHostedZonesResponse/>"}},
       "", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case keeps leftover answers and request counts of one case out of the
    // next.
    testing::TestHttpServer s;
    // Both variables are set before Make, so the client built below sees this case's endpoint and
    // attempt limit.
    env_.Set("AWS_ENDPOINT_URL", s.url());
    if (c.max_attempts.empty()) {
      // Unsetting falls back to the default limit, which the first case expects to be three
      // attempts.
      env_.Unset("AWS_MAX_ATTEMPTS");
    } else {
      env_.Set("AWS_MAX_ATTEMPTS", c.max_attempts);
    }
    for (const auto& a : c.answers) s.Push(a);
    auto client = Make(c.service, "us-east-1");
    std::string code;
    // ACM is the only JSON service in the table, so it goes through CallJson. Each other service
    // uses an XML operation that needs at most a Bucket member.
    if (c.service == Service::kAcm) {
      auto out = client->CallJson("ListCertificates", nlohmann::json::object());
      code = out.code();
    } else {
      Request r;
      if (c.service == Service::kS3) {
        r.operation = "GetBucketWebsite";
        r.members = {{"Bucket", "b"}};
      } else if (c.service == Service::kCloudFront) {
        r.operation = "ListDistributions";
      } else {
        r.operation = "ListHostedZones";
      }
      // code() is empty on success, which matches the "" in want_code for the successful cases.
      code = client->Call(r).code();
    }
    EXPECT_EQ(code, c.want_code);
    EXPECT_EQ(s.requests().size(), c.want_requests);
  }
}

TEST_F(AwsClientTest, S3OkStatusWithErrorBodyIsAFailure) {
  auto c = Make(Service::kS3, "eu-west-1");
  // A non-retryable code: one attempt, reported with the status 200 that carried it.
  server_.Push({200, {{"x-amz-request-id", "RID"}, {"x-amz-id-2", "HID"}},
                "<?xml version=\"1.0\"?>\n<Error><Code>InvalidPart</Code><Message>One or more "
                "parts could not be found.</Message></Error>"});
  Request r;
  r.operation = "CompleteMultipartUpload";
  r.members = {{"Bucket", "b"}, {"Key", "k"}, {"UploadId", "u"}};
  r.body = Body::FromString("<CompleteMultipartUpload/>");
  // The Error document arrives with status 200 and is still reported as a failure. The request id
  // and host id in the text come from the x-amz-request-id and x-amz-id-2 headers.
  auto out = c->Call(r);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(),
            "InvalidPart: One or more parts could not be found.\n\tstatus code: 200, request id: "
            "RID, host id: HID");
  // Only one request: InvalidPart is not retried even though it came with a success status.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(AwsClientTest, ClockSkewIsCorrected) {
  // The server's clock is one hour ahead of ours.
  auto c = Make(Service::kS3, "eu-west-1");
  // The RequestTimeTooSkewed answer carries the server's Date. The first request is signed at
  // 22:13:20. The retry is signed at 23:13:20, which is local time shifted by the one-hour
  // difference taken from that header.
  server_.Push({403, {{"Date", "Tue, 14 Nov 2023 23:13:20 GMT"}},
                "<Error><Code>RequestTimeTooSkewed</Code><Message>skewed</Message></Error>"});
  server_.Push({200, {}, ""});
  Request r;
  r.operation = "GetBucketWebsite";
  r.members = {{"Bucket", "b"}};
  auto out = c->Call(r);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(FindHeader(reqs[0].headers, "X-Amz-Date").value_or(""), "20231114T221320Z");
  EXPECT_EQ(FindHeader(reqs[1].headers, "X-Amz-Date").value_or(""), "20231114T231320Z");
  // The skew retry is sent at once, with no backoff sleep.
  EXPECT_TRUE(fake_->sleeps().empty());
  // Later calls of the same client keep the correction.
  server_.Push({200, {}, ""});
  // A later Call still carries the shifted time, so the offset lives in the client rather than in
  // a single call.
  ASSERT_TRUE(c->Call(r).ok());
  EXPECT_EQ(FindHeader(server_.requests()[2].headers, "X-Amz-Date").value_or(""),
            "20231114T231320Z");
}

TEST_F(AwsClientTest, BodiesCarryExplicitTypeAndNoExpect) {
  auto c = Make(Service::kCloudFront, std::nullopt);
  server_.Push({201, {}, "<Invalidation><Id>I1</Id><Status>InProgress</Status></Invalidation>"});
  Request r;
  r.operation = "CreateInvalidation";
  r.members = {{"DistributionId", "E1"}};
  std::string big(2 * 1024 * 1024, 'a');  // large enough that libcurl would otherwise ask
  r.body = Body::FromString("<InvalidationBatch>" + big + "</InvalidationBatch>");
  auto out = c->Call(r);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out.value().Text("Id"), "I1");
  auto req = server_.requests().at(0);
  EXPECT_EQ(req.target, "/2017-10-30/distribution/E1/invalidation");
  EXPECT_EQ(FindHeader(req.headers, "Content-Type").value_or(""), "application/xml");
  // No Expect header is sent, so the body follows the headers without waiting for a 100 Continue.
  EXPECT_FALSE(FindHeader(req.headers, "Expect").has_value());
  // The 39 extra bytes are the wrapper tags: "<InvalidationBatch>" has 19 characters and
  // "</InvalidationBatch>" has 20. The body therefore reached the server whole.
  EXPECT_EQ(req.body.size(), big.size() + 39);
  // Keep-alive: the next request reuses the connection.
  server_.Push({200, {}, "<DistributionList/>"});
  Request l;
  l.operation = "ListDistributions";
  ASSERT_TRUE(c->Call(l).ok());
  // One connection for both calls shows that the first exchange, with its 2 MiB body, left the
  // connection reusable.
  EXPECT_EQ(server_.connections(), 1);
}

TEST_F(AwsClientTest, JsonCall) {
  auto c = Make(Service::kRoute53Domains, "us-east-1");
  server_.Push({200, {}, R"({"Availability":"AVAILABLE"})"});
  auto out = c->CallJson("CheckDomainAvailability", {{"DomainName", "example.com"}});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out.value()["Availability"], "AVAILABLE");
  auto req = server_.requests().at(0);
  // The JSON protocol puts the operation in X-Amz-Target as the service's target prefix, a dot and
  // the operation name, and sends the input as the JSON body.
  EXPECT_EQ(FindHeader(req.headers, "X-Amz-Target").value_or(""),
            "Route53Domains_v20140515.CheckDomainAvailability");
  EXPECT_EQ(FindHeader(req.headers, "Content-Type").value_or(""), "application/x-amz-json-1.1");
  EXPECT_EQ(nlohmann::json::parse(req.body)["DomainName"], "example.com");
}

TEST_F(AwsClientTest, S3HeadAnswersWithoutBody) {
  auto c = Make(Service::kS3, "eu-west-1");
  Headers ids = {{"x-amz-request-id", "R1"}, {"x-amz-id-2", "H1"}};
  // The three answers are consumed one per Call below, in order, and all have empty bodies, as
  // HEAD answers do.
  server_.Push({404, ids, ""});
  server_.Push({403, ids, ""});
  server_.Push({301, ids, ""});
  Request r;
  r.operation = "HeadBucket";
  r.members = {{"Bucket", "my-bucket"}};
  // With no body to parse, the code and message come from the status: 404 gives NotFound and 403
  // gives Forbidden.
  EXPECT_EQ(c->Call(r).error().Text(),
            "NotFound: Not Found\n\tstatus code: 404, request id: R1, host id: H1");
  EXPECT_EQ(c->Call(r).error().Text(),
            "Forbidden: Forbidden\n\tstatus code: 403, request id: R1, host id: H1");
  // A 301 becomes BucketRegionError, and its message names the client's own region.
  EXPECT_EQ(c->Call(r).error().Text(),
            "BucketRegionError: incorrect region, the bucket is not in 'eu-west-1' region\n"
            "\tstatus code: 301, request id: R1, host id: H1");
  // A custom endpoint addresses S3 path style, the bucket as one encoded segment.
  EXPECT_EQ(server_.requests().at(0).target, "/my-bucket/");
}

TEST_F(AwsClientTest, NoAnswerHasNoStatusLine) {
  // No server listens on loopback port 1 here, so no HTTP status ever arrives.
  env_.Set("AWS_ENDPOINT_URL", "http://127.0.0.1:1");
  auto c = Make(Service::kS3, "eu-west-1");
  Request r;
  r.operation = "HeadBucket";
  r.members = {{"Bucket", "b"}};
  auto out = c->Call(r);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().code, "RequestError");
  EXPECT_THAT(out.error().Text(), ::testing::StartsWith("RequestError: send request failed\ncaused by: "));
  EXPECT_THAT(out.error().Text(), Not(HasSubstr("status code")));
  // Two sleeps mean three attempts, the default limit, all failing before a status line. The final
  // error wraps the cause and has no status code line.
  EXPECT_EQ(fake_->sleeps().size(), 2u);  // connection errors are retried
}

TEST_F(AwsClientTest, MissingCredentialsFailAtFirstRequest) {
  env_.Unset("AWS_ACCESS_KEY_ID");
  env_.Unset("AWS_SECRET_ACCESS_KEY");
  // Credentials are looked up at the first call, not at set-up. The call then fails with
  // NoCredentialProviders before anything is sent.
  auto c = Make(Service::kAcm, "us-east-1");  // set-up succeeds
  auto out = c->CallJson("ListCertificates", nlohmann::json::object());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().code, "NoCredentialProviders");
  EXPECT_THAT(out.error().Text(), HasSubstr("no valid providers in chain"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AwsClientTest, RegionRules) {
  env_.Set("AWS_REGION", "eu-central-1");
  env_.Set("AWS_DEFAULT_REGION", "eu-central-1");
  // The region given wins over the environment's.
  auto acm = Make(Service::kAcm, "us-east-1");
  server_.Push({200, {}, "{}"});
  ASSERT_TRUE(acm->CallJson("ListCertificates", nlohmann::json::object()).ok());
  EXPECT_THAT(FindHeader(server_.requests().at(0).headers, "Authorization").value_or(""),
              HasSubstr("/us-east-1/acm/aws4_request"));
  // CloudFront needs no region at all.
  env_.Unset("AWS_REGION");
  env_.Unset("AWS_DEFAULT_REGION");
  // CloudFront gets no region, and none is in the environment, yet its requests are signed with
  // us-east-1 in the credential scope.
  auto cf = Make(Service::kCloudFront, std::nullopt);
  server_.Push({200, {}, "<DistributionList/>"});
  Request l;
  l.operation = "ListDistributions";
  ASSERT_TRUE(cf->Call(l).ok());
  EXPECT_THAT(FindHeader(server_.requests().at(1).headers, "Authorization").value_or(""),
              HasSubstr("/us-east-1/cloudfront/aws4_request"));
  // A region that is not a host label is refused before sending.
  for (std::string bad : {"us east 1", "evil.com/x", "-eu", "", "EU-WEST-1"}) {
    auto s3 = Make(Service::kS3, bad);
    Request r;
    r.operation = "HeadBucket";
    r.members = {{"Bucket", "b"}};
    auto out = s3->Call(r);
    ASSERT_FALSE(out.ok()) << bad;
    EXPECT_EQ(out.error().code, bad.empty() ? "MissingRegion" : "InvalidRegion") << bad;
  }
  // Only the ACM and CloudFront calls reached the server; none of the five bad-region calls sent
  // anything.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(AwsClientTest, SetUpErrors) {
  {
    // Each block has its own ScopedEnvVars, so the variable it sets applies only within that
    // block.
    testing::ScopedEnvVars e;
    e.Set("AWS_CA_BUNDLE", "/nonexistent/ca.pem");
    // A CA bundle path that cannot be opened fails NewClient itself rather than the first request,
    // and the error wraps the open failure.
    auto c = NewClient(Service::kS3, "eu-west-1");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Text(),
              "LoadCustomCABundleError: failed to load custom CA bundle PEM file\ncaused by: "
              "open /nonexistent/ca.pem: No such file or directory");
  }
  {
    testing::ScopedEnvVars e;
    std::string path = (home_.path() / "creds").string();
    // The third line has no "key = value" form. The error names the file path and that line
    // number, counted from 1.
    home_.Write("creds", "[default]\naws_access_key_id = AKID\nthis line is broken\n");
    e.Set("AWS_SHARED_CREDENTIALS_FILE", path);
    auto c = NewClient(Service::kCloudFront, std::nullopt);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Text(), "SharedConfigLoadError: failed to load shared config file, " +
                                    path + "\ncaused by: line 3: expected \"key = value\"");
  }
  {
    // An unreadable file is skipped.
    testing::ScopedEnvVars e;
    e.Set("AWS_CONFIG_FILE", home_.path().string());  // a directory
    // Set-up succeeds here, so a config path that cannot be read as a file is skipped, unlike the
    // malformed credentials file above.
    EXPECT_TRUE(NewClient(Service::kCloudFront, std::nullopt).ok());
  }
}

}  // namespace
}  // namespace wexil::aws
