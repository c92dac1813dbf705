// The website bucket stage against the local AWS stack, run in a child process each time, with
// the stage's exact output, its requests (the gateway's log) and the bucket read back by boto3.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console.h"
#include "publish_stack_util.h"
#include "s3.h"
#include "stack_control.h"

namespace wexil::testing {
namespace {

using ::testing::MatchesRegex;
using json = nlohmann::json;

class BucketStackTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    if (HasFatalFailure()) return;
    UseStackInThisProcess(endpoint_);
  }

  ChildResult Ensure(const std::string& bucket, const std::string& region, int level = 1) {
    return RunInChild([&] {
      logLevel = level;
      ensureS3BucketExists(bucket, region);
    });
  }

  std::vector<std::string> S3Operations() {
    std::vector<std::string> ops;
    for (const json& e : ctl_->Log()) {
      if (e["service"] == "s3") ops.push_back(e["operation"]);
    }
    return ops;
  }
};

const json kPublicAclsAllowed = {{"BlockPublicAcls", false},
                                 {"IgnorePublicAcls", false},
                                 {"BlockPublicPolicy", true},
                                 {"RestrictPublicBuckets", true}};

TEST_F(BucketStackTest, CreatesInRegionWithOwnershipAndPublicAccessBlockThenReuses) {
  ChildResult r = Ensure("west-site-bucket", "us-west-1");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Checking bucket west-site-bucket... bucket doesn't exist; creating it now... done\n"
            "Making S3 bucket website... done\n");
  EXPECT_THAT(S3Operations(),
              ::testing::ElementsAre("HeadBucket", "CreateBucket", "PutPublicAccessBlock",
                                     "GetBucketWebsite", "PutBucketWebsite"));
  const auto create = OfOperation(ctl_->Log(), "CreateBucket");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(LoggedHeader(create[0], "x-amz-object-ownership"), "ObjectWriter");
  EXPECT_THAT(create[0].value("body", ""),
              ::testing::HasSubstr("<LocationConstraint>us-west-1</LocationConstraint>"));

  json info = Boto(endpoint_, {"bucketinfo", "west-site-bucket", "us-west-1"});
  EXPECT_EQ(info["location"], "us-west-1");
  EXPECT_EQ(info["ownership"], "ObjectWriter");
  EXPECT_EQ(info["public_access_block"], kPublicAclsAllowed);
  EXPECT_EQ(info["website"], json({{"IndexDocument", {{"Suffix", "index.html"}}}}));

  // A second run finds both and changes nothing.
  ctl_->ClearLog();
  r = Ensure("west-site-bucket", "us-west-1");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Checking bucket west-site-bucket... bucket already exists. done\n"
            "Bucket correctly configured for website\n");
  EXPECT_THAT(S3Operations(), ::testing::ElementsAre("HeadBucket", "GetBucketWebsite"));
}

TEST_F(BucketStackTest, UsEast1HasNoLocationConstraint) {
  ChildResult r = Ensure("east-site-bucket", "us-east-1");
  EXPECT_EQ(r.status, 0) << r.out;
  const auto create = OfOperation(ctl_->Log(), "CreateBucket");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0]["body_length"], 0);
  EXPECT_EQ(LoggedHeader(create[0], "x-amz-object-ownership"), "ObjectWriter");
  json info = Boto(endpoint_, {"bucketinfo", "east-site-bucket", "us-east-1"});
  EXPECT_EQ(info["location"], "");
  EXPECT_EQ(info["public_access_block"], kPublicAclsAllowed);
}

TEST_F(BucketStackTest, ExistingBucketIsLeftAsItIs) {
  // S3's defaults (ownership enforced, public access blocked) and a website configuration of
  // another kind: neither is touched.
  Boto(endpoint_, {"bucket", "kept-site-bucket", "us-west-1", "enforced"});
  Boto(endpoint_, {"website", "kept-site-bucket", "us-west-1"});
  json before = Boto(endpoint_, {"bucketinfo", "kept-site-bucket", "us-west-1"});
  ctl_->ClearLog();
  ChildResult r = Ensure("kept-site-bucket", "us-west-1");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Checking bucket kept-site-bucket... bucket already exists. done\n"
            "Bucket correctly configured for website\n");
  EXPECT_THAT(S3Operations(), ::testing::ElementsAre("HeadBucket", "GetBucketWebsite"));
  EXPECT_EQ(Boto(endpoint_, {"bucketinfo", "kept-site-bucket", "us-west-1"}), before);
}

TEST_F(BucketStackTest, ExistingBucketWithoutWebsiteOnlyGetsTheWebsite) {
  Boto(endpoint_, {"bucket", "bare-site-bucket", "us-west-1", "enforced"});
  json before = Boto(endpoint_, {"bucketinfo", "bare-site-bucket", "us-west-1"});
  ChildResult r = Ensure("bare-site-bucket", "us-west-1");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Checking bucket bare-site-bucket... bucket already exists. done\n"
            "Making S3 bucket website... done\n");
  json after = Boto(endpoint_, {"bucketinfo", "bare-site-bucket", "us-west-1"});
  EXPECT_EQ(after["ownership"], before["ownership"]);
  EXPECT_EQ(after["public_access_block"], before["public_access_block"]);
  EXPECT_EQ(after["website"], json({{"IndexDocument", {{"Suffix", "index.html"}}}}));
}

// A new bucket whose public access block cannot be set would keep S3's default block, which
// refuses every upload's public read grant, and later runs would find it and leave it as it
// is: the run deletes it again, and the next run creates and configures it afresh.
TEST_F(BucketStackTest, NewBucketWhosePublicAccessBlockFailsIsDeletedAgain) {
  const json refuse_block = {{"operation", "s3:PutPublicAccessBlock"}, {"status", 500},
                             {"code", "InternalError"}, {"message", "injected internal error"},
                             {"times", nullptr}};
  ctl_->Script(refuse_block);
  ChildResult r = Ensure("undone-site-bucket", "us-west-1");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, MatchesRegex(".*Failed to set bucket public access block InternalError: "
                                  "injected internal error\n\tstatus code: 500, [^\n]*\n"));
  EXPECT_EQ(S3Operations().back(), "DeleteBucket");

  ctl_->ClearScripts();
  ctl_->ClearLog();
  r = Ensure("undone-site-bucket", "us-west-1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(S3Operations(),
              ::testing::ElementsAre("HeadBucket", "CreateBucket", "PutPublicAccessBlock",
                                     "GetBucketWebsite", "PutBucketWebsite"));
  EXPECT_EQ(Boto(endpoint_, {"bucketinfo", "undone-site-bucket", "us-west-1"})
                ["public_access_block"],
            kPublicAclsAllowed);

  // When the bucket cannot be deleted either, the user is told what is left to do.
  ctl_->Reset();
  ctl_->Script(refuse_block);
  ctl_->Script({{"operation", "s3:DeleteBucket"}, {"status", 403}, {"code", "AccessDenied"},
                {"message", "Access Denied"}, {"times", nullptr}});
  r = Ensure("stuck-site-bucket", "us-west-1");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, MatchesRegex(".*Failed to set bucket public access block InternalError: "
                                  "injected internal error\n\tstatus code: 500, [^\n]*\n"
                                  "The new bucket stuck-site-bucket could not be deleted again: "
                                  "delete it, or let its public access block allow public ACLs, "
                                  "before the next deploy\\.\n"));
}

TEST_F(BucketStackTest, BucketInAnotherRegionEndsTheRunWithoutCreating) {
  Boto(endpoint_, {"bucket", "moved-site-bucket", "us-east-2"});
  ctl_->ClearLog();
  ChildResult r = Ensure("moved-site-bucket", "us-west-1");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, MatchesRegex("Checking bucket moved-site-bucket\\.\\.\\.Error HEADing bucket "
                                  "BucketRegionError: incorrect region, the bucket is not in "
                                  "'us-west-1' region\n\tstatus code: 301, request id: [^,\n]*, "
                                  "host id: [^\n]*\n"));
  EXPECT_THAT(S3Operations(), ::testing::ElementsAre("HeadBucket"));
}

// Failures scripted at the gateway: each ends the run with its step's message, continuing the
// open progress line.
TEST_F(BucketStackTest, FailuresEndTheRunWithTheStepsMessage) {
  struct Case {
    std::string name;
    json script;
    bool seed_bucket;
    std::string expected_regex;  // the whole output
  };
  const std::string rest = "\n\tstatus code: [0-9]+, request id: [^,\n]*, host id: [^\n]*\n";
  const std::vector<Case> cases = {
      {"head forbidden (another account's bucket)",
       {{"operation", "s3:HeadBucket"}, {"status", 403}},
       false,
       "Checking bucket f-site-bucket\\.\\.\\.Error HEADing bucket Forbidden: Forbidden" + rest},
      {"head gone: the code and message come from the reason phrase",
       {{"operation", "s3:HeadBucket"}, {"status", 410}},
       false,
       "Checking bucket f-site-bucket\\.\\.\\.Error HEADing bucket Gone: Gone" + rest},
      {"create refused",
       {{"operation", "s3:CreateBucket"}, {"status", 409}, {"code", "BucketAlreadyExists"},
        {"message", "The requested bucket name is not available."}},
       false,
       "Checking bucket f-site-bucket\\.\\.\\. bucket doesn't exist; creating it now\\.\\.\\."
       "Failed to create bucket BucketAlreadyExists: The requested bucket name is not "
       "available\\." + rest},
      {"public access block refused",
       {{"operation", "s3:PutPublicAccessBlock"}, {"status", 403}, {"code", "AccessDenied"},
        {"message", "Access Denied"}},
       false,
       "Checking bucket f-site-bucket\\.\\.\\. bucket doesn't exist; creating it now\\.\\.\\."
       "Failed to set bucket public access block AccessDenied: Access Denied" + rest},
      {"website read refused",
       {{"operation", "s3:GetBucketWebsite"}, {"status", 403}, {"code", "AccessDenied"},
        {"message", "Access Denied"}},
       true,
       "Checking bucket f-site-bucket\\.\\.\\. bucket already exists\\. done\n"
       "Failed to get bucket website config AccessDenied: Access Denied" + rest},
      {"website write refused",
       {{"operation", "s3:PutBucketWebsite"}, {"status", 403}, {"code", "AccessDenied"},
        {"message", "Access Denied"}},
       true,
       "Checking bucket f-site-bucket\\.\\.\\. bucket already exists\\. done\n"
       "Making S3 bucket website\\.\\.\\.Failed to update s3 bucket website config "
       "AccessDenied: Access Denied" + rest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctl_->Reset();
    if (c.seed_bucket) Boto(endpoint_, {"bucket", "f-site-bucket", "us-west-1"});
    ctl_->Script(c.script);
    ChildResult r = Ensure("f-site-bucket", "us-west-1");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, MatchesRegex(c.expected_regex));
    // With the progress output off only the fatal line remains.
    ctl_->Reset();
    if (c.seed_bucket) Boto(endpoint_, {"bucket", "f-site-bucket", "us-west-1"});
    ctl_->Script(c.script);
    r = Ensure("f-site-bucket", "us-west-1", /*level=*/0);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, MatchesRegex("(Error HEADing|Failed to)[^\n]*" + rest));
  }
}

}  // namespace
}  // namespace wexil::testing
