// The publishing settings of wexil.yml ("publish:") end to end on the local AWS stack: the built
// binary runs `deploy -skip-setup` against a bucket and distribution seeded with boto3; the exact
// output, the requests that arrived (the gateway's log) and the objects read back with boto3 are
// compared with the tree.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hardening_stack_util.h"
#include "publish_stack_util.h"
#include "stack_control.h"

namespace wexil::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using std::chrono::seconds;

const char kBucket[] = "pub-bucket";
const char kRegion[] = "us-west-1";
const char kInvalidated[] = "Invalidating cache...waiting (5-10 minutes)... done\n";
const char kDeployed[] = "Deployed to https://www.example.com";
// Just over the uploader's part size: a multipart upload of two parts.
const size_t kMultipartSize = 5 * 1024 * 1024 + 100;

std::string UploadLine(const std::string& path) {
  return "Uploading  " + path + "  to  " + std::string(kBucket) + "\n";
}

std::string UploadLines(const std::vector<std::string>& paths) {
  std::string s;
  for (const std::string& p : paths) s += UploadLine(p);
  return s;
}

// The time of a log entry, in microseconds of the day (entries of one test share the day).
int64_t LoggedMicros(const json& e) {
  const std::string t = e["time"];  // 2026-01-02T03:04:05.123456Z
  const int64_t h = std::stoll(t.substr(11, 2)), m = std::stoll(t.substr(14, 2));
  const int64_t s = std::stoll(t.substr(17, 2)), us = std::stoll(t.substr(20, 6));
  return ((h * 60 + m) * 60 + s) * 1000000 + us;
}

class PublishSettingsStackTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    if (HasFatalFailure()) return;
    SeedExampleSite(*ctl_, endpoint_, kBucket, kRegion);
  }

  // wexil.yml with the default exclusion patterns and `publish` (YAML lines below "publish:").
  void WriteProject(const std::string& publish) {
    dir_.Write("wexil.yml",
               "domain: www.example.com\nname: pub\nregion: us-west-1\nexclude:\n"
               "  - \"wexil\\\\.yml\"\n  - \"^\\\\.git\"\n  - \"\\\\.DS_Store\"\n" +
                   (publish.empty() ? "" : "publish:\n" + publish));
  }

  RunResult Deploy() {
    RunOptions o;
    o.cwd = dir_.path();
    o.env = StackEnv(endpoint_);
    return RunWexil({"deploy", "-skip-setup"}, o);
  }

  // key -> object (size, sha256, content_type, public_read), read back with boto3.
  std::map<std::string, json> Objects() {
    std::map<std::string, json> out;
    const json answer = Boto(endpoint_, {"objects", kBucket, kRegion});
    for (const json& o : answer["objects"]) {
      out[o["key"].get<std::string>()] = o;
    }
    return out;
  }

  // Puts objects with boto3 (not through wexil), each holding "seeded " and its key.
  void PutWithBoto(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {kBucket};
    args.insert(args.end(), keys.begin(), keys.end());
    BotoSnippet(endpoint_,
                "s3 = boto3.client('s3')\n"
                "for k in sys.argv[2:]:\n"
                "    s3.put_object(Bucket=sys.argv[1], Key=k, Body=('seeded ' + k).encode())\n"
                "print('{}')\n",
                args, kRegion);
  }

  TempDir dir_;
};

// Sixteen small files and a multipart one, eight in flight: the lines come in walk order, every
// object arrives whole and public, and the uploads overlap (each PutObject is held back 400 ms
// by the gateway; one after another, the eighth could not arrive until 2.8 s after the first).
TEST_F(PublishSettingsStackTest, ParallelUploadsInWalkOrder) {
  WriteProject("  parallel: 8\n");
  std::vector<std::string> order;
  for (int i = 0; i < 16; ++i) {
    const std::string name = "p" + std::string(1, static_cast<char>('a' + i)) + ".html";
    dir_.Write(name, "<p>" + name + "</p>\n");
    order.push_back(name);
  }
  dir_.Write("pe/video.bin", std::string(kMultipartSize, 'v'));
  order.insert(order.begin() + 4, "pe/video.bin");  // the directory "pe" sorts before pe.html
  ctl_->Script({{"operation", "s3:PutObject"}, {"delay", 0.4}, {"times", nullptr}});

  RunResult r = Deploy();
  EXPECT_EQ(r.out, "Deploying\n" + UploadLines(order) + kInvalidated + kDeployed);
  EXPECT_EQ(r.status, 0) << r.err;

  const auto objects = Objects();
  ASSERT_EQ(objects.size(), order.size());
  for (const std::string& path : order) {
    SCOPED_TRACE(path);
    ASSERT_EQ(objects.count(path), 1u);
    EXPECT_EQ(objects.at(path)["sha256"], Sha256Hex(ReadFile(dir_.path() / path)));
    EXPECT_EQ(objects.at(path)["public_read"], true);
  }
  const auto log = ctl_->Log();
  const auto puts = OfOperation(log, "PutObject");
  ASSERT_EQ(puts.size(), 16u);
  EXPECT_EQ(OfOperation(log, "CompleteMultipartUpload").size(), 1u);
  EXPECT_EQ(OfOperation(log, "UploadPart").size(), 2u);
  // One after another, each request arrives only after the previous answer, 400 ms at least.
  EXPECT_LT(LoggedMicros(puts[7]) - LoggedMicros(puts[0]), 7 * 400000)
      << "the first eight PutObject requests did not overlap";
  EXPECT_EQ(MultipartUploadsInProgress(endpoint_), std::vector<std::string>());
}

// Two files fail while others are in flight; the one that comes first in walk order is reported,
// with the message of the plain upload, once the uploads in flight have ended; nothing after it
// is invalidated and no multipart upload is left.
TEST_F(PublishSettingsStackTest, FirstFailureInWalkOrderEndsTheRun) {
  WriteProject("  parallel: 4\n");
  std::vector<std::string> order;
  for (char c = 'a'; c <= 'l'; ++c) {
    const std::string name = std::string(1, c) + ".html";
    dir_.Write(name, "<p>" + name + "</p>\n");
    order.push_back(name);
  }
  dir_.Write("d/big.bin", std::string(kMultipartSize, 'b'));  // in flight beside the failures
  // c.html fails late (held back 1.5 s), e.html at once: e's failure comes first in time.
  ctl_->Script(json::array(
      {{{"operation", "s3:PutObject"}, {"match", {{"path_contains", "/c.html"}}},
        {"delay", 1.5}, {"status", 403}, {"code", "AccessDenied"}, {"message", "c refused"}},
       {{"operation", "s3:PutObject"}, {"match", {{"path_contains", "/e.html"}}},
        {"status", 400}, {"code", "InvalidArgument"}, {"message", "e refused"}},
       {{"operation", "s3:UploadPart"}, {"delay", 1.0}, {"times", nullptr}}}));

  RunResult r = Deploy();
  EXPECT_EQ(r.status, 1);
  // The failure line ends the output: message, error, its status line.
  const size_t failed = r.out.find("Failed to upload file");
  ASSERT_NE(failed, std::string::npos) << r.out;
  EXPECT_THAT(r.out.substr(failed),
              ::testing::MatchesRegex("Failed to upload file AccessDenied: c refused\n\tstatus "
                                      "code: 403, request id: [^\n]*, host id: [^\n]*\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("e refused")));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Invalidating")));
  // The upload lines printed are the first ones of the walk, in its order.
  std::vector<std::string> all = order;
  all.insert(all.begin() + 3, "d/big.bin");  // the directory "d" sorts before d.html
  std::string lines = r.out.substr(0, failed);
  ASSERT_TRUE(lines.starts_with("Deploying\n"));
  lines = lines.substr(10);
  size_t n = 0;
  while (n < all.size() && lines.starts_with(UploadLines({all.begin(), all.begin() + n + 1}))) ++n;
  EXPECT_EQ(lines, UploadLines({all.begin(), all.begin() + n})) << r.out;
  EXPECT_GE(n, 6u) << "e.html's line must have been printed";
  EXPECT_TRUE(ctl_->Log("CreateInvalidation").empty());
  EXPECT_EQ(MultipartUploadsInProgress(endpoint_), std::vector<std::string>());
}

// skipUnchanged against an empty bucket, then a tree with one file changed in place (same size),
// one new file, and a multipart file uploaded before; then the same tree again.
TEST_F(PublishSettingsStackTest, SkipUnchangedUploadsOnlyWhatDiffers) {
  WriteProject("  skipUnchanged: true\n  parallel: 3\n");
  dir_.Write("a.html", "<p>one</p>\n");
  dir_.Write("b.css", "p{}\n");
  dir_.Write("big.bin", std::string(kMultipartSize, 'x'));
  RunResult r = Deploy();
  EXPECT_EQ(r.out, "Deploying\n" + UploadLines({"a.html", "b.css", "big.bin"}) +
                       "Uploaded 3, unchanged 0, deleted 0\n" + kInvalidated + kDeployed);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ctl_->Log("ListObjectsV2").size(), 1u);

  ctl_->ClearLog();
  dir_.Write("a.html", "<p>two</p>\n");  // same size, other bytes
  dir_.Write("c.js", "x=1\n");
  r = Deploy();
  EXPECT_EQ(r.out, "Deploying\n" + UploadLines({"a.html", "c.js"}) +
                       "Uploaded 2, unchanged 2, deleted 0\n" + kInvalidated + kDeployed);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(OfOperation(ctl_->Log(), "PutObject").size(), 2u);
  EXPECT_EQ(Objects().at("a.html")["sha256"], Sha256Hex("<p>two</p>\n"));

  ctl_->ClearLog();
  r = Deploy();
  EXPECT_EQ(r.out, std::string("Deploying\nUploaded 0, unchanged 4, deleted 0\n") +
                       "Nothing uploaded or deleted: cache invalidation skipped\n" + kDeployed);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto log = ctl_->Log();
  ASSERT_FALSE(log.empty());
  for (const json& e : log) {
    EXPECT_TRUE(e["operation"] == "ListObjectsV2") << "unexpected request " << e["operation"];
  }
  EXPECT_EQ(log.size(), 1u);
}

// An object whose ETag cannot be compared (another part size, or not an MD5) counts as changed;
// a listing that fails ends the run before any upload.
TEST_F(PublishSettingsStackTest, SkipUnchangedComparesOnlyContentEtags) {
  WriteProject("  skipUnchanged: true\n");
  const std::string big(kMultipartSize + 2 * 1024 * 1024, 'm');
  dir_.Write("big.bin", big);
  dir_.Write("same.txt", "seeded same.txt");
  // big.bin in parts of 6 MiB (wexil cuts 5 MiB parts): same content, an ETag of another cut.
  BotoSnippet(endpoint_,
              "from boto3.s3.transfer import TransferConfig\n"
              "c = TransferConfig(multipart_threshold=6*1024*1024, multipart_chunksize=6*1024*1024)\n"
              "boto3.client('s3').upload_file(sys.argv[3], sys.argv[1], 'big.bin', Config=c)\n"
              "print('{}')\n",
              {kBucket, "", (dir_.path() / "big.bin").string()}, kRegion);
  PutWithBoto({"same.txt"});
  ctl_->ClearLog();
  RunResult r = Deploy();
  EXPECT_EQ(r.out, "Deploying\n" + UploadLine("big.bin") + "Uploaded 1, unchanged 1, deleted 0\n" +
                       kInvalidated + kDeployed);
  EXPECT_EQ(r.status, 0) << r.err;

  // The same listing with an ETag that is no MD5 (as SSE-KMS gives): uploaded again.
  ctl_->ClearLog();
  ctl_->Override({{"operation", "s3:ListObjectsV2"}, {"path", "Contents/ETag"},
                  {"value", "\"kms-0123456789\""}});
  r = Deploy();
  EXPECT_THAT(r.out, HasSubstr(UploadLine("big.bin")));  // the first listed object
  EXPECT_THAT(r.out, HasSubstr("Uploaded 1, unchanged 1, deleted 0\n"));
  ctl_->ClearOverrides();

  ctl_->ClearLog();
  ctl_->Script({{"operation", "s3:ListObjectsV2"}, {"status", 403}, {"code", "AccessDenied"},
                {"message", "no listing"}, {"times", nullptr}});
  r = Deploy();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Deploying\nFailed to list bucket objects AccessDenied: no listing"));
  EXPECT_TRUE(ctl_->Log("PutObject").empty());
}

// deleteRemoved: objects without a file go (one DeleteObjects with Content-MD5, a line each),
// keys that an exclusion pattern matches stay; over maxDelete nothing is uploaded or deleted.
TEST_F(PublishSettingsStackTest, DeleteRemovedKeepsExcludedKeys) {
  dir_.Write("index.html", "<p>hi</p>\n");
  PutWithBoto({"old.html", "css/old.css", "wexil.yml", ".git/HEAD", "index.html"});
  ctl_->ClearLog();

  WriteProject("  deleteRemoved: true\n  maxDelete: 1\n");
  RunResult r = Deploy();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Deploying\nRefusing to delete 2 objects from pub-bucket: publish.maxDelete in "
                   "wexil.yml allows 1; nothing was uploaded or deleted. Raise maxDelete if these "
                   "deletions are meant.\n");
  EXPECT_TRUE(ctl_->Log("PutObject").empty());
  EXPECT_TRUE(ctl_->Log("DeleteObjects").empty());
  EXPECT_EQ(Objects().size(), 5u);

  ctl_->ClearLog();
  WriteProject("  deleteRemoved: true\n  maxDelete: 2\n");
  r = Deploy();
  EXPECT_EQ(r.out, "Deploying\n" + UploadLine("index.html") +
                       "Deleting  css/old.css  from  pub-bucket\n"
                       "Deleting  old.html  from  pub-bucket\n"
                       "Uploaded 1, unchanged 0, deleted 2\n" +
                       kInvalidated + kDeployed);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto deletes = ctl_->Log("DeleteObjects");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_NE(LoggedHeader(deletes[0], "Content-MD5"), "");
  std::set<std::string> keys;
  for (const auto& [k, o] : Objects()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{".git/HEAD", "index.html", "wexil.yml"}));

  // Nothing left to delete and skipUnchanged: no request but the listing, no invalidation.
  ctl_->ClearLog();
  WriteProject("  deleteRemoved: true\n  skipUnchanged: true\n");
  r = Deploy();
  EXPECT_EQ(r.out, std::string("Deploying\nUploaded 0, unchanged 1, deleted 0\n") +
                       "Nothing uploaded or deleted: cache invalidation skipped\n" + kDeployed);
  EXPECT_EQ(ctl_->Log().size(), 1u);
}

// cacheControl: the first matching rule's value on PutObject and CreateMultipartUpload, none
// where no rule matches; read back with boto3.
TEST_F(PublishSettingsStackTest, CacheControlByFirstMatchingRule) {
  WriteProject(
      "  cacheControl:\n"
      "    - match: '\\.html$'\n"
      "      value: 'max-age=300'\n"
      "    - match: '^assets/'\n"
      "      value: 'public, max-age=31536000, immutable'\n");
  dir_.Write("index.html", "<p>hi</p>\n");
  dir_.Write("assets/app.js", "x=1\n");
  dir_.Write("assets/movie.bin", std::string(kMultipartSize, 'm'));
  dir_.Write("robots.txt", "User-agent: *\n");
  RunResult r = Deploy();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::map<std::string, std::string> want = {
      {"assets/app.js", "public, max-age=31536000, immutable"},
      {"assets/movie.bin", "public, max-age=31536000, immutable"},
      {"index.html", "max-age=300"},
      {"robots.txt", ""}};
  const auto log = ctl_->Log();
  std::map<std::string, std::string> sent;
  for (const json& e : log) {
    if (e["operation"] != "PutObject" && e["operation"] != "CreateMultipartUpload") continue;
    const std::string path = e["path"];
    sent[path.substr(path.find('/', 1) + 1)] = LoggedHeader(e, "Cache-Control");
  }
  EXPECT_EQ(sent, want);
  const json stored = BotoSnippet(
      endpoint_,
      "s3 = boto3.client('s3')\n"
      "print(json.dumps({k: s3.head_object(Bucket=sys.argv[1], Key=k).get('CacheControl', '')\n"
      "                  for k in sys.argv[2:]}))\n",
      {kBucket, "assets/app.js", "assets/movie.bin", "index.html", "robots.txt"}, kRegion);
  for (const auto& [k, v] : want) EXPECT_EQ(stored[k], v) << k;
}

// Faulty settings end the run before any request, with their line.
TEST_F(PublishSettingsStackTest, FaultySettingsEndTheRunBeforeAnyRequest) {
  struct Case {
    std::string publish, out;
  } cases[] = {
      {"  parallel: 0\n",
       "Error parsing wexil.yml invalid publish settings:\n  line 9: parallel must be from 1 to "
       "64, not 0\n"},
      {"  maxDelete: -5\n",
       "Error parsing wexil.yml invalid publish settings:\n  line 9: maxDelete must be 0 or "
       "more, not -5\n"},
      {"  cacheControl:\n    - match: '[a'\n",
       "Error parsing wexil.yml invalid publish settings:\n  line 10: cacheControl match error "
       "parsing regexp: missing closing ]: `[a`\n"},
      {"  skipUnchanged: sometimes\n",
       "Error parsing wexil.yml yaml: unmarshal errors:\n  line 9: cannot unmarshal !!str "
       "`sometimes` into bool\n"},
  };
  dir_.Write("index.html", "<p>hi</p>\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.publish);
    WriteProject(c.publish);
    RunResult r = Deploy();
    EXPECT_EQ(r.out, "Deploying\n" + c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ctl_->Log().empty());
  }
}

// SIGINT while four files are in flight, three of them multipart uploads whose parts the
// gateway holds back: every multipart upload started is aborted, none is left in progress, and
// the parts of all files stayed within the uploader's one budget of five in flight.
TEST_F(PublishSettingsStackTest, InterruptDuringParallelRunLeavesNoMultipartUpload) {
  WriteProject("  parallel: 4\n");
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    dir_.Write(name, std::string(kMultipartSize, name[0]));
  }
  for (int i = 0; i < 8; ++i) dir_.Write("s" + std::to_string(i) + ".html", "<p>s</p>\n");
  ctl_->Script({{"operation", "s3:UploadPart"}, {"delay", 8}, {"times", nullptr}});
  BackgroundWexil run({"deploy", "-skip-setup"}, dir_.path(), StackEnv(endpoint_));
  ASSERT_TRUE(WaitFor(
      [&] {
        return ctl_->Log("CreateMultipartUpload").size() == 3 &&
               ctl_->Log("UploadPart").size() >= 5;
      },
      seconds(30)))
      << run.out();
  const auto signalled = std::chrono::steady_clock::now();
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(seconds(30)), 128 + SIGINT) << run.out() << run.err();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, seconds(6));
  const auto created = ctl_->Log("CreateMultipartUpload");
  EXPECT_EQ(created.size(), 3u);
  EXPECT_EQ(ctl_->Log("AbortMultipartUpload").size(), created.size());
  EXPECT_TRUE(ctl_->Log("CompleteMultipartUpload").empty());
  // No part was answered before the end, so every part sent held a slot of the shared budget
  // of five until then: the three files' six parts never were all in flight.
  EXPECT_EQ(ctl_->Log("UploadPart").size(), 5u);
  ctl_->ClearScripts();
  EXPECT_EQ(MultipartUploadsInProgress(endpoint_), std::vector<std::string>());
}

}  // namespace
}  // namespace wexil::testing
