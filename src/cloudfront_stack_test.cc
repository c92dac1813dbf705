// The distribution and invalidation steps against the local AWS stack: the lookup over every
// page, reuse, creation with its wait, invalidation with its wait, and their failures. Waits run
// on the fake clock; failures run in a child process.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "cloudfront.h"
#include "console.h"
#include "env.h"
#include "publish_stack_util.h"
#include "stack_control.h"

namespace wexil::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using json = nlohmann::json;

const char kOrigin[] = "cf-bucket.s3-website-us-west-1.amazonaws.com";
const char kArn[] = "arn:aws:acm:us-east-1:123456789012:certificate/11111111-2222-3333-4444-555555555555";

class CloudFrontStackTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    if (HasFatalFailure()) return;
    UseStackInThisProcess(endpoint_);
    logLevel = 1;
  }
  void TearDown() override { logLevel = 0; }

  // Seeds one distribution per origin, in order; returns their (Id, DomainName).
  std::vector<json> Seed(const std::vector<std::string>& origins) {
    std::vector<std::string> args = {"distributions"};
    args.insert(args.end(), origins.begin(), origins.end());
    json r = Boto(endpoint_, args);
    ctl_->ClearLog();
    return r["distributions"].get<std::vector<json>>();
  }

  size_t Count(const std::string& operation) { return ctl_->Log(operation).size(); }
};

std::vector<std::chrono::milliseconds> Repeat(int n, std::chrono::milliseconds d) {
  return std::vector<std::chrono::milliseconds>(static_cast<size_t>(n), d);
}

TEST_F(CloudFrontStackTest, CreatesTheDistributionAndWaitsAtMost25Polls) {
  // CloudFront never reports it deployed: 25 polls, 24 pauses of a minute, then " done".
  ctl_->Override({{"operation", "cloudfront:GetDistribution"},
                  {"path", "Status"},
                  {"value", "InProgress"}});
  ScopedFakeEnv env;
  const std::string ref = callerReference(env->Now());
  ::testing::internal::CaptureStdout();
  const std::string got = ensureCloudFrontExists(kArn, kOrigin, "cf-bucket", "www.example.com");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "CloudFront distribution does not exist; creating\n"
            "Waiting for distribution to finish (20-40 minutes)... done\n");
  EXPECT_EQ(env->sleeps(), Repeat(24, std::chrono::seconds(60)));
  EXPECT_EQ(Count("ListDistributions"), 1u);
  EXPECT_EQ(Count("GetDistribution"), 25u);

  const auto create = ctl_->Log("CreateDistribution");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_THAT(create[0]["path"].get<std::string>(), HasSubstr("/2017-10-30/distribution"));
  EXPECT_EQ(create[0]["body"],
            distributionConfigXml(ref, kOrigin, "cf-bucket", kArn, "www.example.com"));

  // What CloudFront holds, read back by boto3; the returned name is the creation answer's.
  const auto polls = ctl_->Log("GetDistribution");
  const std::string id = polls[0]["path"].get<std::string>().substr(
      polls[0]["path"].get<std::string>().rfind('/') + 1);
  json cfg = Boto(endpoint_, {"distconfig", id});
  EXPECT_EQ(cfg["CallerReference"], ref);
  EXPECT_EQ(cfg["Aliases"]["Items"], json({"www.example.com"}));
  EXPECT_EQ(cfg["Origins"]["Items"][0]["Id"], "S3-cf-bucket");
  EXPECT_EQ(cfg["Origins"]["Items"][0]["DomainName"], kOrigin);
  EXPECT_EQ(cfg["ViewerCertificate"]["ACMCertificateArn"], kArn);
  const distributionMatchType found = getCloudfront(kOrigin);
  ASSERT_TRUE(found.domainName.has_value());
  EXPECT_EQ(got, *found.domainName);
  EXPECT_EQ(found.id, id);
}

TEST_F(CloudFrontStackTest, WaitEndsAtTheFirstDeployedPoll) {
  ScopedFakeEnv env;
  ::testing::internal::CaptureStdout();
  const std::string got = createCloudFront(kOrigin, "cf-bucket", kArn, "www.example.com");
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(Count("GetDistribution"), 1u);
  EXPECT_TRUE(env->sleeps().empty());
}

TEST_F(CloudFrontStackTest, ReusesTheFirstExactOriginMatchOverPages) {
  const std::vector<json> d = Seed({
      "other-bucket.s3-website-us-west-1.amazonaws.com",
      "CF-BUCKET.s3-website-us-west-1.amazonaws.com",  // case differs
      std::string(kOrigin) + ".",                       // final dot
      kOrigin,                                          // the first match, on page 2
      kOrigin,
  });
  ctl_->PageSize("cloudfront:ListDistributions", 2);
  ::testing::internal::CaptureStdout();
  const std::string got = ensureCloudFrontExists(kArn, kOrigin, "cf-bucket", "www.example.com");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(got, d[3]["DomainName"]);
  const auto lists = ctl_->Log();
  ASSERT_EQ(lists.size(), 2u) << "only the two pages up to the match";
  EXPECT_EQ(lists[0]["operation"], "ListDistributions");
  EXPECT_EQ(lists[0]["query"], json::object());
  EXPECT_EQ(lists[1]["operation"], "ListDistributions");
  EXPECT_EQ(lists[1]["query"], json({{"Marker", d[1]["Id"]}}));

  // No page holds it: every page is read, and nothing matches.
  ctl_->ClearLog();
  const distributionMatchType none = getCloudfront("cf-bucket.s3-website-us-west-2.amazonaws.com");
  EXPECT_FALSE(none.domainName.has_value());
  EXPECT_FALSE(none.id.has_value());
  EXPECT_EQ(Count("ListDistributions"), 3u);
}

TEST_F(CloudFrontStackTest, InvalidatesEverythingAndWaitsAtMost30Polls) {
  const std::vector<json> d = Seed({"x.s3-website-us-west-1.amazonaws.com", kOrigin});
  ctl_->Override({{"operation", "cloudfront:GetInvalidation"},
                  {"path", "Status"},
                  {"value", "InProgress"}});
  ScopedFakeEnv env;
  const std::string ref = callerReference(env->Now());
  ::testing::internal::CaptureStdout();
  invalidateCloudfront(kOrigin, {"index.html", "css/site.css", "a b.html"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Invalidating cache...waiting (5-10 minutes)... done\n");
  EXPECT_EQ(env->sleeps(), Repeat(29, std::chrono::seconds(20)));
  const auto inv = ctl_->Log("CreateInvalidation");
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0]["path"], "/2017-10-30/distribution/" + d[1]["Id"].get<std::string>() +
                                "/invalidation");
  EXPECT_EQ(inv[0]["body"], invalidationBatchXml(ref, {"/*"}));
  EXPECT_EQ(Count("GetInvalidation"), 30u);

  // Several paths go as given, in order; an empty list is still one "/*" for the deploy run.
  // Both within the same (fake) second: the same caller reference.
  const std::string ref2 = callerReference(env->Now());
  ctl_->ClearOverrides();
  ctl_->ClearLog();
  ::testing::internal::CaptureStdout();
  createCloudfrontInvalidation(kOrigin, {"/b.html", "/a b.html", "/*"});
  invalidateCloudfront(kOrigin, {});
  ::testing::internal::GetCapturedStdout();
  const auto two = ctl_->Log("CreateInvalidation");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["body"], invalidationBatchXml(ref2, {"/b.html", "/a b.html", "/*"}));
  EXPECT_EQ(two[1]["body"], invalidationBatchXml(ref2, {"/*"}));
}

TEST_F(CloudFrontStackTest, FailuresEndTheRun) {
  struct Case {
    std::string name;
    json script;  // null: none
    bool seed;
    std::function<void()> step;
    std::string expected_regex;
  };
  const std::string status = "\n\tstatus code: [0-9]+, request id: [^\n]*\n";
  const std::vector<Case> cases = {
      {"creation refused",
       {{"operation", "cloudfront:CreateDistribution"}, {"status", 400},
        {"code", "InvalidViewerCertificate"}, {"message", "The certificate is not valid."}},
       false,
       [] { ensureCloudFrontExists(kArn, kOrigin, "cf-bucket", "www.example.com"); },
       "CloudFront distribution does not exist; creating\n"
       "code= InvalidViewerCertificate\nThe certificate is not valid\\.\n"
       "Failed to create cloudfront distribution InvalidViewerCertificate: The certificate is "
       "not valid\\." + status},
      {"list refused",
       {{"operation", "cloudfront:ListDistributions"}, {"status", 403},
        {"code", "AccessDenied"}, {"message", "not allowed"}},
       false,
       [] { ensureCloudFrontExists(kArn, kOrigin, "cf-bucket", "www.example.com"); },
       "Failed getting distribution list AccessDenied: not allowed" + status},
      {"list refused before invalidating",
       {{"operation", "cloudfront:ListDistributions"}, {"status", 403},
        {"code", "AccessDenied"}, {"message", "not allowed"}},
       true,
       [] { invalidateCloudfront(kOrigin, {}); },
       "Failed getting distribution list AccessDenied: not allowed" + status},
      {"no distribution: refused before sending",
       nullptr,
       false,
       [] { invalidateCloudfront(kOrigin, {"index.html"}); },
       "Invalidating cache\\.\\.\\.Failed to create Invalidation InvalidParameter: 1 "
       "validation error\\(s\\) found\\.\n- missing required field, "
       "CreateInvalidationInput\\.DistributionId\\.\n\n"},
      {"invalidation refused",
       {{"operation", "cloudfront:CreateInvalidation"}, {"status", 400},
        {"code", "TooManyInvalidationsInProgress"}, {"message", "Too many."}},
       true,
       [] { invalidateCloudfront(kOrigin, {}); },
       "Invalidating cache\\.\\.\\.Failed to create Invalidation "
       "TooManyInvalidationsInProgress: Too many\\." + status},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int level : {1, 0}) {
      ctl_->Reset();
      if (c.seed) Seed({kOrigin});
      if (!c.script.is_null()) ctl_->Script(c.script);
      ChildResult r = RunInChild([&] {
        logLevel = level;
        c.step();
      });
      EXPECT_EQ(r.status, 1);
      if (level == 1) {
        EXPECT_THAT(r.out, MatchesRegex(c.expected_regex));
      } else {
        // Silent: the "code=" and message lines and the fatal line remain.
        EXPECT_THAT(r.out, MatchesRegex("(code= [^\n]*\n[^\n]*\n)?(Failed[^\n]*)(\n[^\n]*)*\n"));
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("creating")));
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Invalidating")));
      }
      EXPECT_EQ(Count("GetInvalidation") + Count("GetDistribution"), 0u);
    }
  }
  // A refused request never reached CloudFront.
  ctl_->Reset();
  RunInChild([] { invalidateCloudfront(kOrigin, {}); });
  EXPECT_EQ(Count("CreateInvalidation"), 0u);
}

// A creation answer that lacks what the next steps need ends the step instead of waiting on
// nothing.
TEST_F(CloudFrontStackTest, AnswersWithoutIdsEndTheStep) {
  struct Case {
    std::string name;
    json override_;
    bool seed;
    std::function<void()> step;
    std::string expected;
    std::string poll;
  };
  const std::vector<Case> cases = {
      {"distribution without domain name",
       {{"operation", "cloudfront:CreateDistribution"}, {"path", "DomainName"}, {"value", nullptr}},
       false,
       [] { createCloudFront(kOrigin, "cf-bucket", kArn, "www.example.com"); },
       "Failed to create cloudfront distribution the answer names no Distribution Id or "
       "DomainName\n",
       "GetDistribution"},
      {"invalidation without id",
       {{"operation", "cloudfront:CreateInvalidation"}, {"path", "Id"}, {"value", nullptr}},
       true,
       [] { invalidateCloudfront(kOrigin, {}); },
       "Invalidating cache\\.\\.\\.Failed to create Invalidation the answer names no "
       "Invalidation Id\n",
       "GetInvalidation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctl_->Reset();
    if (c.seed) Seed({kOrigin});
    ctl_->Override(c.override_);
    ChildResult r = RunInChild([&] { c.step(); });
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, MatchesRegex(c.expected));
    EXPECT_EQ(Count(c.poll), 0u);
  }
}

}  // namespace
}  // namespace wexil::testing
