// Faults on every AWS call of `wexil deploy`, injected by the local stack's gateway: error
// statuses, throttling, dropped connections, truncated and garbage bodies, and answers of the
// wrong shape. A transient fault is retried away; a persistent one ends the run with the step's
// own message, the service error's text and status 1. Never a crash, a hang, a "Deployed to"
// after a failure, or a multipart upload left in progress. Each case prints one "MATRIX" line.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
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

const char kDomain[] = "www.example.com";
const char kDeployed[] = "Deployed to https://www.example.com";
const char kBucket[] = "blog-bucket";
const char kRegion[] = "us-west-1";
const char kOrigin[] = "blog-bucket.s3-website-us-west-1.amazonaws.com";
// A multipart upload: two parts of 5 MiB and a rest.
const size_t kBigSize = 5 * 1024 * 1024 * 2 + 1000;


enum class Stage { kSetup, kPublish };

// One AWS call that deploy makes: where it runs, the step's message when it fails, whether its
// failure ends the run (the two CloudFront waits discard their outcome), and a member of its
// answer that the tool reads (for the wrong-shape case; "" when the answer is not read).
struct Call {
  std::string service, operation;
  Stage stage;
  std::string message;
  bool fatal = true;
  std::string read_member;
  bool multipart = false;
  std::string op() const { return service + ":" + operation; }
};

const std::vector<Call>& Calls() {
  static const std::vector<Call> calls = {
      {"route53domains", "GetDomainDetail", Stage::kSetup, "error loading domain: "},
      {"route53domains", "CheckDomainAvailability", Stage::kSetup,
       "error getting domain availability", true, "Availability"},
      {"route53domains", "RegisterDomain", Stage::kSetup, "Failed to register domain", true,
       "OperationId"},
      {"route53domains", "GetOperationDetail", Stage::kSetup,
       "Failed to get registration operation (but probably still registered the domain)", true,
       "Status"},
      {"acm", "ListCertificates", Stage::kSetup, "Failed to load acm certificates", true,
       "CertificateSummaryList"},
      {"acm", "RequestCertificate", Stage::kSetup, "Failed to request ACM certificate", true,
       "CertificateArn"},
      {"acm", "DescribeCertificate", Stage::kSetup, "Failed to describe ACM certificate", true,
       "Certificate"},
      {"route53", "ListHostedZones", Stage::kSetup, "Failed to list hosted zones", true,
       "HostedZones"},
      {"route53", "ListResourceRecordSets", Stage::kSetup, "Failed listing resource record sets",
       true, "ResourceRecordSets"},
      {"route53", "ChangeResourceRecordSets", Stage::kSetup, "Failed to create dns record"},
      {"s3", "HeadBucket", Stage::kSetup, "Error HEADing bucket"},
      {"s3", "CreateBucket", Stage::kSetup, "Failed to create bucket"},
      {"s3", "PutPublicAccessBlock", Stage::kSetup, "Failed to set bucket public access block"},
      {"s3", "GetBucketWebsite", Stage::kSetup, "Failed to get bucket website config"},
      {"s3", "PutBucketWebsite", Stage::kSetup, "Failed to update s3 bucket website config"},
      {"cloudfront", "ListDistributions", Stage::kSetup, "Failed getting distribution list", true,
       "Items"},
      {"cloudfront", "CreateDistribution", Stage::kSetup,
       "Failed to create cloudfront distribution", true, "DomainName"},
      {"cloudfront", "GetDistribution", Stage::kSetup, "", false, "Status"},
      {"s3", "PutObject", Stage::kPublish, "Failed to upload file"},
      {"s3", "CreateMultipartUpload", Stage::kPublish, "Failed to upload file", true, "UploadId",
       true},
      {"s3", "UploadPart", Stage::kPublish, "Failed to upload file", true, "", true},
      {"s3", "CompleteMultipartUpload", Stage::kPublish, "Failed to upload file", true, "", true},
      {"cloudfront", "CreateInvalidation", Stage::kPublish, "Failed to create Invalidation", true,
       "Id"},
      {"cloudfront", "GetInvalidation", Stage::kPublish, "", false, "Status"},
  };
  return calls;
}

// The faults. A script is the gateway's (see testing/aws/README.md); `times` is set per case.
enum class Fault { k500, k503, kThrottle, kDrop, kTimeout, kTruncate, kMalformed, kWrongShape };

// A read time-out: the gateway holds the request without a byte of answer for longer than the
// tool's read time-out, which the cases with this fault shorten to one second
// (WEXIL_READ_TIMEOUT), then closes the connection without carrying the request out. (A shorter
// time-out would also end requests that a loaded stack merely answers slowly.)
constexpr char kShortReadTimeout[] = "1";
constexpr double kHoldSeconds = 3;

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::k500: return "500";
    case Fault::k503: return "503";
    case Fault::kThrottle: return "throttle";
    case Fault::kDrop: return "reset";
    case Fault::kTimeout: return "timeout";
    case Fault::kTruncate: return "truncated";
    case Fault::kMalformed: return "malformed";
    case Fault::kWrongShape: return "wrongshape";
  }
  return "?";
}

// Throttling as each service answers it.
json ThrottleScript(const std::string& service) {
  if (service == "s3") {
    return {{"status", 503}, {"code", "SlowDown"}, {"message", "injected slow down"}};
  }
  if (service == "acm" || service == "route53domains") {
    return {{"status", 400}, {"code", "ThrottlingException"}, {"message", "injected rate exceeded"}};
  }
  return {{"status", 400}, {"code", "Throttling"}, {"message", "injected rate exceeded"}};
}

json FaultScript(const Call& c, Fault f) {
  json s;
  switch (f) {
    case Fault::k500:
      s = {{"status", 500}, {"code", "InternalError"}, {"message", "injected internal error"}};
      break;
    case Fault::k503:
      s = {{"status", 503}, {"code", "ServiceUnavailable"}, {"message", "injected unavailable"}};
      break;
    case Fault::kThrottle:
      s = ThrottleScript(c.service);
      break;
    case Fault::kDrop:
      s = {{"action", "drop"}};
      break;
    case Fault::kTimeout:
      s = {{"action", "drop"}, {"delay", kHoldSeconds}};
      break;
    case Fault::kTruncate:
      s = {{"action", "truncate"}};
      break;
    case Fault::kMalformed:
      s = {{"action", "malformed"}};
      break;
    case Fault::kWrongShape:
      break;
  }
  s["operation"] = c.op();
  return s;
}

// The text of the failure that the step must report (after its message), "" when none can be
// named in advance.
std::string ExpectedErrorText(const Call& c, Fault f) {
  const json s = FaultScript(c, f);
  if (c.operation == "HeadBucket" && s.contains("status")) {
    return "status code: " + std::to_string(s["status"].get<int>());  // HEAD: no body
  }
  if (s.contains("code")) {
    return s["code"].get<std::string>() + ": " + s["message"].get<std::string>();
  }
  // libcurl's words for a transfer that went without a byte for the read time-out (a reset
  // connection reads differently, so this shows the time-out itself ended the attempt).
  if (f == Fault::kTimeout) return "RequestError: send request failed\ncaused by: Timeout was reached";
  if (f == Fault::kDrop || f == Fault::kTruncate) return "RequestError: send request failed";
  return "";
}

std::string LastLine(const std::string& s) {
  const size_t end = !s.empty() && s.back() == '\n' ? s.size() - 1 : s.size();
  const size_t start = s.rfind('\n', end == 0 ? 0 : end - 1);
  return s.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

std::string FirstLines(const std::string& s, size_t n = 2) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos != std::string::npos; ++i) {
    pos = s.find('\n', pos == 0 ? 0 : pos + 1);
  }
  std::string out = s.substr(0, pos);
  for (char& ch : out) {
    if (ch == '\n') ch = '|';
    if (ch == '\t') ch = ' ';
  }
  return out;
}

class FaultMatrixStackTest : public StackTest {
 protected:
  // A project with two small files, and a large one (a multipart upload) named `big` if given.
  std::unique_ptr<TempDir> Project(const std::string& big = "") {
    auto dir = std::make_unique<TempDir>();
    dir->Write("wexil.yml", RegisteringProjectYaml());
    dir->Write("index.html", "<!doctype html><title>Home</title><p>Hello\n");
    dir->Write("css/site.css", "body { color: #222; }\n");
    if (!big.empty()) dir->Write(big, std::string(kBigSize, 'b'));
    return dir;
  }

  // deploy (with -auto-register, or -skip-setup), killed after two minutes: a hang shows as
  // status 137. Under fault `f`; a read time-out case gets the short read time-out.
  // `always`: the call that fails on every attempt, if any. A wait whose every poll times out
  // would make 25 or 30 polls of three attempts each; its run makes one attempt per request, so
  // that the polls that each time out fit a test's time. (The retries of a timed-out poll are
  // the transient cells' business.)
  RunResult Deploy(const TempDir& dir, bool skipSetup, Fault f = Fault::k500,
                   const Call* always = nullptr) {
    RunOptions o;
    o.cwd = dir.path();
    o.env = StackEnv(endpoint_);
    if (f == Fault::kTimeout) o.env["WEXIL_READ_TIMEOUT"] = kShortReadTimeout;
    if (f == Fault::kTimeout && always && !always->fatal) o.env["AWS_MAX_ATTEMPTS"] = "1";
    return wexil::testing::Run("/usr/bin/timeout", {"-s", "KILL", "120", WEXIL_BINARY, "deploy",
                                    skipSetup ? "-skip-setup" : "-auto-register"},
               o);
  }

  std::vector<std::string> UploadsInProgress() { return MultipartUploadsInProgress(endpoint_); }

  size_t Requests(const std::string& operation) { return ctl_->Log(operation).size(); }

  // Runs deploy with the fault that `install` scripts, from an empty account; when that run did
  // not reach `c` (a call made only when its resource exists, such as reading the website
  // configuration of an existing bucket), runs again from what the first run left, which is the
  // whole site, since nothing failed.
  RunResult RunCase(const Call& c, const TempDir& dir, bool skipSetup, Fault f,
                    const std::function<void()>& install, bool persistent = false) {
    for (int round = 0;; ++round) {
      ctl_->ClearScripts();
      ctl_->ClearOverrides();
      ctl_->ClearLog();
      install();
      RunResult r = Deploy(dir, skipSetup, f, persistent ? &c : nullptr);
      if (Requests(c.operation) > 0 || round == 1) {
        EXPECT_GT(Requests(c.operation), 0u) << "the run never reached " << c.op();
        return r;
      }
      EXPECT_EQ(r.status, 0) << "the run failed before it reached " << c.op() << ":\n" << r.out;
    }
  }

  // The checks common to every case: no crash, no hang, nothing on standard error, and
  // "Deployed to" exactly when the run succeeded.
  static void ExpectCleanEnd(const RunResult& r) {
    EXPECT_NE(r.status, 137) << "hang (killed after 120 s)";
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.out;
    EXPECT_EQ(r.err, "");
    if (r.status == 0) {
      EXPECT_TRUE(r.out.size() >= sizeof kDeployed - 1 &&
                  r.out.compare(r.out.size() - (sizeof kDeployed - 1), std::string::npos,
                                kDeployed) == 0)
          << r.out;
    } else {
      EXPECT_EQ(r.out.find("Deployed to"), std::string::npos) << r.out;
    }
  }

  // A failure that names the step and (when it can be known in advance) the error.
  static void ExpectStepFailure(const Call& c, Fault f, const RunResult& r,
                                bool text_known = true) {
    EXPECT_EQ(r.status, 1) << r.out;
    if (!c.message.empty()) {
      const std::string text = text_known ? ExpectedErrorText(c, f) : "";
      const size_t at = r.out.find(c.message + " ");
      EXPECT_NE(at, std::string::npos) << "step message missing:\n" << r.out;
      if (at != std::string::npos && !text.empty()) {
        EXPECT_NE(r.out.find(text, at), std::string::npos)
            << "error text \"" << text << "\" missing:\n" << r.out;
      }
    }
  }

  static void Summary(const Call& c, const char* fault, const char* mode, const RunResult& r,
                      const std::string& extra = "") {
    std::string outcome;
    if (r.status == 0) {
      outcome = "ok";
    } else {
      const size_t line = r.out.rfind('\n', r.out.size() > 1 ? r.out.size() - 2 : 0);
      std::string tail = r.out;
      // The fatal message: from the step's message on, else the last line.
      size_t at = c.message.empty() ? std::string::npos : r.out.find(c.message + " ");
      if (at == std::string::npos) at = line == std::string::npos ? 0 : line + 1;
      tail = FirstLines(r.out.substr(at));
      outcome = "status " + std::to_string(r.status) + ": " + tail.substr(0, 150);
    }
    std::printf("MATRIX | %-34s | %-10s | %-10s | %s%s\n", c.op().c_str(), fault, mode,
                outcome.c_str(), extra.c_str());
    std::fflush(stdout);
  }

};

std::string CellName(std::string s) {
  for (char& ch : s) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return s;
}

// Every cell of the matrix is a test of its own (or, for the transient faults, every call under
// one fault), so that the cells run side by side on the test run's stacks, each from an empty
// account.

// Transient faults on many calls at once: each call's first two requests fail (and are
// retried), and the full deploy from an empty account still ends with the site deployed. Every
// fault covers every call; a read time-out costs a second per attempt, so its calls are split
// into groups that each fit a test's time.
struct TransientCell {
  Fault fault;
  size_t first, last;  // the calls faulted: Calls()[first, last)
};

std::vector<TransientCell> TransientCells() {
  std::vector<TransientCell> cells;
  const size_t n = Calls().size();
  for (Fault f : {Fault::k500, Fault::k503, Fault::kThrottle, Fault::kDrop, Fault::kTimeout}) {
    const size_t group = f == Fault::kTimeout ? 6 : n;
    for (size_t first = 0; first < n; first += group) {
      cells.push_back({f, first, std::min(n, first + group)});
    }
  }
  return cells;
}

class TransientFaultStackTest : public FaultMatrixStackTest,
                                public ::testing::WithParamInterface<TransientCell> {};

TEST_P(TransientFaultStackTest, RetriedAway) {
  const TransientCell& cell = GetParam();
  const Fault f = cell.fault;
  for (size_t i = cell.first; i < cell.last; ++i) {
    json s = FaultScript(Calls()[i], f);
    s["times"] = 2;
    ctl_->Script(s);
  }
  auto dir = Project("big.bin");
  RunResult r = Deploy(*dir, false, f);
  ExpectCleanEnd(r);
  EXPECT_EQ(r.status, 0) << r.out;
  for (size_t i = cell.first; i < cell.last; ++i) {
    const Call& c = Calls()[i];
    SCOPED_TRACE(c.op());
    const size_t n = Requests(c.operation);
    // Two refused, then at least one answered.
    EXPECT_GE(n, 3u) << "the call was not retried to success";
    Summary(c, FaultName(f), "2x", r, " (" + std::to_string(n) + " requests)");
  }
  EXPECT_EQ(UploadsInProgress(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, TransientFaultStackTest, ::testing::ValuesIn(TransientCells()),
    [](const ::testing::TestParamInfo<TransientCell>& info) {
      const TransientCell& c = info.param;
      std::string name = FaultName(c.fault);
      if (c.first != 0 || c.last != Calls().size()) {
        name += "_calls" + std::to_string(c.first) + "to" + std::to_string(c.last - 1);
      }
      return CellName(name);
    });

// One call under one fault.
struct CallCell {
  size_t call;
  Fault fault;
  int times = 0;  // 0: every attempt
  const Call& c() const { return Calls()[call]; }
};

std::string CallCellName(const ::testing::TestParamInfo<CallCell>& info) {
  const CallCell& c = info.param;
  return CellName(c.c().op() + "_" + FaultName(c.fault) +
                  (c.times == 0 ? "_always" : "_" + std::to_string(c.times) + "x"));
}

// Persistent faults (every attempt) on each setup call: the run ends at that step.
std::vector<CallCell> PersistentSetupCells() {
  std::vector<CallCell> cells;
  for (size_t i = 0; i < Calls().size(); ++i) {
    if (Calls()[i].stage != Stage::kSetup) continue;
    for (Fault f : {Fault::k500, Fault::k503, Fault::kThrottle, Fault::kDrop, Fault::kTimeout,
                    Fault::kTruncate}) {
      cells.push_back({i, f});
    }
  }
  return cells;
}

class PersistentSetupFaultStackTest : public FaultMatrixStackTest,
                                      public ::testing::WithParamInterface<CallCell> {};

TEST_P(PersistentSetupFaultStackTest, EndsTheRunAtTheStep) {
  const Call& c = GetParam().c();
  const Fault f = GetParam().fault;
  auto dir = Project();
  RunResult r = RunCase(c, *dir, false, f, [&] {
    json s = FaultScript(c, f);
    s["times"] = nullptr;
    ctl_->Script(s);
  }, /*persistent=*/true);
  ExpectCleanEnd(r);
  if (f == Fault::kTruncate) {
    // An answer without a body (HEAD, most PUTs) cannot be cut short.
    if (r.status != 0) ExpectStepFailure(c, f, r);
  } else if (c.fatal) {
    ExpectStepFailure(c, f, r);
  } else {
    EXPECT_EQ(r.status, 0) << "a wait's outcome is not examined:\n" << r.out;
  }
  Summary(c, FaultName(f), "always", r);
}

INSTANTIATE_TEST_SUITE_P(Matrix, PersistentSetupFaultStackTest,
                         ::testing::ValuesIn(PersistentSetupCells()), CallCellName);

// Once only: a truncated answer (the request took effect, its answer was lost), a garbage body
// and an answer without the member the tool reads. Either the run succeeds or it ends at the
// step with status 1; after a failure, a plain second run completes the deploy.
std::vector<CallCell> GarbledSetupCells() {
  std::vector<CallCell> cells;
  for (size_t i = 0; i < Calls().size(); ++i) {
    const Call& c = Calls()[i];
    if (c.stage != Stage::kSetup) continue;
    for (Fault f : {Fault::kTruncate, Fault::kMalformed, Fault::kWrongShape}) {
      if (f == Fault::kWrongShape && c.read_member.empty()) continue;
      // UnreadableDistributionListIsNoEmptyList
      if (c.operation == "ListDistributions" && f != Fault::kTruncate) continue;
      cells.push_back({i, f, 1});
    }
  }
  return cells;
}

class GarbledSetupAnswerStackTest : public FaultMatrixStackTest,
                                    public ::testing::WithParamInterface<CallCell> {};

TEST_P(GarbledSetupAnswerStackTest, FailsCleanlyAndARerunRecovers) {
  const Call& c = GetParam().c();
  const Fault f = GetParam().fault;
  auto dir = Project();
  RunResult r = RunCase(c, *dir, false, f, [&] {
    if (f == Fault::kWrongShape) {
      ctl_->Override({{"operation", c.op()}, {"path", c.read_member}, {"value", nullptr}});
    } else {
      json s = FaultScript(c, f);
      s["times"] = 1;
      ctl_->Script(s);
    }
  });
  ExpectCleanEnd(r);
  // A lost answer to a creating call: the retry meets what the first request created, and
  // the step reports that answer.
  if (r.status != 0) ExpectStepFailure(c, f, r, f != Fault::kTruncate);
  std::string extra;
  if (r.status != 0) {
    ctl_->ClearScripts();
    ctl_->ClearOverrides();
    RunResult again = Deploy(*dir, false);
    EXPECT_EQ(again.status, 0) << "the next run does not recover:\n" << again.out;
    extra = again.status == 0 ? "; rerun ok" : "; rerun FAILS: " + LastLine(again.out);
  }
  Summary(c, FaultName(f), "1x", r, extra);
}

INSTANTIATE_TEST_SUITE_P(Matrix, GarbledSetupAnswerStackTest,
                         ::testing::ValuesIn(GarbledSetupCells()), CallCellName);

// Publishing calls: one seeded site (bucket, website, distribution, alias) and
// `deploy -skip-setup` per case; a case with a large file names it after itself, so that an
// upload left in progress names its case.
std::vector<CallCell> PublishCells() {
  std::vector<CallCell> cells;
  for (size_t i = 0; i < Calls().size(); ++i) {
    const Call& c = Calls()[i];
    if (c.stage != Stage::kPublish) continue;
    for (Fault f : {Fault::k500, Fault::k503, Fault::kThrottle, Fault::kDrop, Fault::kTimeout,
                    Fault::kTruncate, Fault::kMalformed, Fault::kWrongShape}) {
      if (f == Fault::kWrongShape && c.read_member.empty()) continue;
      const bool once = f == Fault::kMalformed || f == Fault::kWrongShape;
      if (once) {
        cells.push_back({i, f, 1});
      } else {
        cells.push_back({i, f, 2});
        cells.push_back({i, f, 0});
      }
    }
  }
  return cells;
}

class PublishFaultStackTest : public FaultMatrixStackTest,
                              public ::testing::WithParamInterface<CallCell> {};

TEST_P(PublishFaultStackTest, RetriedOrEndsTheRun) {
  const Call& c = GetParam().c();
  const Fault f = GetParam().fault;
  const int times = GetParam().times;
  const std::string mode = times == 1 ? "1x" : times == 2 ? "2x" : "always";
  ctl_->SeedDomain("example.com");
  Boto(endpoint_, {"site", kBucket, kRegion, kDomain});
  ctl_->ClearLog();
  if (f == Fault::kWrongShape) {
    ctl_->Override({{"operation", c.op()}, {"path", c.read_member}, {"value", nullptr}});
  } else {
    json s = FaultScript(c, f);
    s["times"] = times == 0 ? json(nullptr) : json(times);
    ctl_->Script(s);
  }
  auto dir = Project(c.multipart ? CallCellName({GetParam(), 0}) + ".bin" : "");
  RunResult r = Deploy(*dir, true, f, times == 0 ? &c : nullptr);
  ExpectCleanEnd(r);
  EXPECT_GT(Requests(c.operation), 0u) << "the run never reached " << c.op();
  if (mode == "2x") {
    EXPECT_EQ(r.status, 0) << "a transient fault was not retried away:\n" << r.out;
  } else if (mode == "always") {
    if (f == Fault::kTruncate) {
      if (r.status != 0) ExpectStepFailure(c, f, r);  // bodiless answers cannot be cut
    } else if (c.fatal) {
      ExpectStepFailure(c, f, r);
    } else {
      EXPECT_EQ(r.status, 0) << "a wait's outcome is not examined:\n" << r.out;
    }
  } else if (r.status != 0) {
    ExpectStepFailure(c, f, r);
  }
  Summary(c, FaultName(f), mode.c_str(), r);
  EXPECT_EQ(UploadsInProgress(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Matrix, PublishFaultStackTest, ::testing::ValuesIn(PublishCells()),
                         CallCellName);

// A CreateMultipartUpload carried out by S3 whose answer was cut off, garbled or without an
// upload id: the retry (or the failure) must not leave the first upload in progress. An upload
// of the same key that another client started long before is none of the run's business.
TEST_F(FaultMatrixStackTest, LostCreateMultipartUploadAnswersLeaveNoUpload) {
  ctl_->SeedDomain("example.com");
  Boto(endpoint_, {"site", kBucket, kRegion, kDomain});
  const std::string stale_key = std::string("big-lost-") + FaultName(Fault::kTruncate) + ".bin";
  Boto(endpoint_, {"staleupload", kBucket, kRegion, stale_key});
  const std::vector<std::string> stale = {std::string(kBucket) + "/" + stale_key};
  const Call* create = nullptr;
  for (const Call& c : Calls()) {
    if (c.operation == "CreateMultipartUpload") create = &c;
  }
  ASSERT_NE(create, nullptr);
  for (Fault f : {Fault::kTruncate, Fault::kMalformed, Fault::kWrongShape}) {
    SCOPED_TRACE(FaultName(f));
    ctl_->ClearScripts();
    ctl_->ClearOverrides();
    if (f == Fault::kWrongShape) {
      ctl_->Override({{"operation", create->op()}, {"path", "UploadId"}, {"value", nullptr}});
    } else {
      json s = FaultScript(*create, f);
      s["times"] = 1;
      ctl_->Script(s);
    }
    auto dir = Project(std::string("big-lost-") + FaultName(f) + ".bin");
    RunResult r = Deploy(*dir, true);
    ExpectCleanEnd(r);
    if (r.status != 0) ExpectStepFailure(*create, f, r, false);
    Summary(*create, FaultName(f), "1x", r);
    EXPECT_EQ(UploadsInProgress(), stale);
  }
}

// A distribution list that cannot be read (a garbage body, or Items missing from a list that
// counts distributions) is no empty list: taken as one, it made the setup create a second
// distribution for the same origin and the invalidation fail with a missing DistributionId.
// The run ends at the lookup instead, and nothing is created.
TEST_F(FaultMatrixStackTest, UnreadableDistributionListIsNoEmptyList) {
  const Call* list = nullptr;
  for (const Call& c : Calls()) {
    if (c.operation == "ListDistributions") list = &c;
  }
  ASSERT_NE(list, nullptr);
  auto dir = Project();
  for (bool skipSetup : {false, true}) {
    for (Fault f : {Fault::kMalformed, Fault::kWrongShape}) {
      SCOPED_TRACE(std::string(FaultName(f)) + (skipSetup ? " -skip-setup" : " setup"));
      ctl_->Reset();
      ctl_->SeedDomain("example.com");
      Boto(endpoint_, {"site", kBucket, kRegion, kDomain});
      if (f == Fault::kWrongShape) {
        ctl_->Override({{"operation", list->op()}, {"path", "Items"}, {"value", nullptr}});
      } else {
        json s = FaultScript(*list, f);
        s["times"] = nullptr;
        ctl_->Script(s);
      }
      ctl_->ClearLog();
      RunResult r = Deploy(*dir, skipSetup);
      ExpectCleanEnd(r);
      ExpectStepFailure(*list, f, r, false);
      EXPECT_EQ(Requests("CreateDistribution"), 0u) << "a second distribution was created";
      EXPECT_EQ(Requests("CreateInvalidation"), 0u);
      Summary(*list, FaultName(f), skipSetup ? "1x publish" : "1x setup", r);
    }
  }
}

// A run that ends between the bucket's creation and its public access block (here: the block
// refused on every attempt) leaves a bucket with S3's default block, which refuses the public
// read grant of every upload. The next run finds the bucket and must still publish the site.
TEST_F(FaultMatrixStackTest, RunAfterAFailedPublicAccessBlockPublishes) {
  auto dir = Project();
  ctl_->Script({{"operation", "s3:PutPublicAccessBlock"}, {"status", 500},
                {"code", "InternalError"}, {"message", "injected internal error"},
                {"times", nullptr}});
  RunResult first = Deploy(*dir, false);
  EXPECT_EQ(first.status, 1) << first.out;
  ctl_->ClearScripts();
  RunResult again = Deploy(*dir, false);
  ExpectCleanEnd(again);
  EXPECT_EQ(again.status, 0) << again.out;
}

}  // namespace
}  // namespace wexil::testing
