// SIGINT and SIGTERM against a running `wexil deploy` on the local AWS stack. During a multipart
// upload the upload is aborted before the process ends (nothing is left in progress in the
// bucket); during any other step the process ends at once, as a signal ends it. The gateway
// holds answers back (a scripted delay) so that the signal lands inside the step.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hardening_stack_util.h"
#include "publish_stack_util.h"
#include "stack_control.h"

namespace wexil::testing {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char kBucket[] = "blog-bucket";
const char kRegion[] = "us-west-1";
const char kProjectYaml[] =
    "domain: www.example.com\n"
    "name: blog\n"
    "region: us-west-1\n"
    "exclude:\n"
    "  - \"wexil\\\\.yml\"\n";

class InterruptStackTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    if (HasFatalFailure()) return;
    dir_.Write("wexil.yml", kProjectYaml);
    dir_.Write("index.html", "<p>hi</p>\n");
  }

  void SeedSite() {
    ctl_->SeedDomain("example.com");
    Boto(endpoint_, {"site", kBucket, kRegion, "www.example.com"});
    ctl_->ClearLog();
  }

  TempDir dir_;
};

// SIGINT and SIGTERM while parts of a 25 MiB file are held back by the gateway: the process
// aborts the upload (AbortMultipartUpload reaches S3), then ends as the signal ends it, long
// before the held-back parts would have been answered.
TEST_F(InterruptStackTest, SignalDuringMultipartUploadAbortsTheUpload) {
  SeedSite();
  dir_.Write("video.bin", std::string(25 * 1024 * 1024, 'v'));
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    ctl_->ClearScripts();
    ctl_->ClearLog();
    ctl_->Script({{"operation", "s3:UploadPart"}, {"delay", 8}, {"times", nullptr}});
    BackgroundWexil run({"deploy", "-skip-setup"}, dir_.path(), StackEnv(endpoint_));
    ASSERT_TRUE(WaitFor([&] { return !ctl_->Log("UploadPart").empty(); }, seconds(60)))
        << "no UploadPart arrived:\n" << run.out();
    const auto signalled = std::chrono::steady_clock::now();
    run.Signal(sig);
    const int status = run.Wait(seconds(30));
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_EQ(status, 128 + sig) << run.out() << run.err();
    EXPECT_LT(took, seconds(6)) << "the process waited for the held-back parts";
    EXPECT_EQ(run.out().find("Deployed to"), std::string::npos);
    const auto aborts = ctl_->Log("AbortMultipartUpload");
    EXPECT_EQ(aborts.size(), 1u) << "the upload was not aborted";
    EXPECT_TRUE(ctl_->Log("CompleteMultipartUpload").empty());
    // The held-back parts are answered while nothing waits for them any more; S3 refuses them
    // (the upload is gone), and nothing is left in progress.
    ctl_->ClearScripts();
    EXPECT_EQ(MultipartUploadsInProgress(endpoint_), std::vector<std::string>());
  }
}

// Outside an upload the process ends at once: during a held-back setup call, a held-back
// single-part upload and the invalidation wait.
TEST_F(InterruptStackTest, SignalOutsideMultipartUploadEndsAtOnce) {
  SeedSite();
  struct Case {
    std::string operation;  // held back by 10 s
    std::vector<std::string> args;
    int sig;
  };
  const std::vector<Case> cases = {
      {"route53domains:GetDomainDetail", {"deploy", "-auto-register"}, SIGINT},
      {"acm:ListCertificates", {"deploy", "-auto-register"}, SIGTERM},
      {"s3:PutObject", {"deploy", "-skip-setup"}, SIGINT},
      {"cloudfront:GetInvalidation", {"deploy", "-skip-setup"}, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + " " + strsignal(c.sig));
    ctl_->ClearScripts();
    ctl_->ClearLog();
    ctl_->Script({{"operation", c.operation}, {"delay", 10}, {"times", nullptr}});
    BackgroundWexil run(c.args, dir_.path(), StackEnv(endpoint_));
    const std::string op = c.operation.substr(c.operation.find(':') + 1);
    ASSERT_TRUE(WaitFor([&] { return !ctl_->Log(op).empty(); }, seconds(60))) << run.out();
    const auto signalled = std::chrono::steady_clock::now();
    run.Signal(c.sig);
    EXPECT_EQ(run.Wait(seconds(30)), 128 + c.sig) << run.out() << run.err();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, seconds(3));
    EXPECT_EQ(run.out().find("Deployed to"), std::string::npos);
  }
  ctl_->ClearScripts();
}

}  // namespace
}  // namespace wexil::testing
