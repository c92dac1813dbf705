// `deploy -skip-setup` end to end on the local AWS stack: the built binary publishes a tree into
// a bucket and distribution seeded with boto3; the exact output, the requests that arrived (the
// gateway's log), the objects read back with boto3 and the site as a visitor sees it are
// compared with the tree.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "content_type.h"
#include "publish_stack_util.h"
#include "stack_control.h"

// AddressSanitizer: GCC says so with __SANITIZE_ADDRESS__, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define WEXIL_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WEXIL_TEST_UNDER_ASAN 1
#endif
#endif

namespace wexil::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using json = nlohmann::json;

const char kGrant[] = "uri=http://acs.amazonaws.com/groups/global/AllUsers";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "rest-of-image";

struct Project {
  std::string name = "pub";
  std::string region = "us-west-1";
  std::string domain = "www.example.com";
  std::vector<std::string> exclude = {"wexil\\\\.yml", "^\\\\.git", "\\\\.DS_Store"};  // YAML-escaped
  std::string bucket() const { return name + "-bucket"; }
};

class PublishStackTest : public StackTest {
 protected:

  // The bucket, its distribution and the alias record of a published project.
  json SeedSite(const Project& p) {
    ctl_->SeedDomain("example.com");
    json d = Boto(endpoint_, {"site", p.bucket(), p.region, p.domain});
    ctl_->ClearLog();
    return d;
  }

  void WriteProject(const TempDir& dir, const Project& p) {
    std::string y = "domain: \"" + p.domain + "\"\nname: \"" + p.name + "\"\nregion: \"" +
                    p.region + "\"\nexclude:\n";
    for (const std::string& e : p.exclude) y += "  - \"" + e + "\"\n";
    dir.Write("wexil.yml", y);
  }

  RunResult Deploy(const TempDir& dir, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"deploy", "-skip-setup"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions o;
    o.cwd = dir.path();
    o.env = StackEnv(endpoint_);
    return RunWexil(args, o);
  }

  std::map<std::string, json> Objects(const Project& p) {
    std::map<std::string, json> out;
    const json answer = Boto(endpoint_, {"objects", p.bucket(), p.region});
    for (const json& o : answer["objects"]) {
      out[o["key"].get<std::string>()] = o;
    }
    return out;
  }

  static std::string UploadLines(const Project& p, const std::vector<std::string>& paths) {
    std::string s;
    for (const std::string& path : paths) s += "Uploading  " + path + "  to  " + p.bucket() + "\n";
    return s;
  }
  static std::string Success(const Project& p, const std::vector<std::string>& paths) {
    return "Deploying\n" + UploadLines(p, paths) +
           "Invalidating cache...waiting (5-10 minutes)... done\nDeployed to https://" + p.domain;
  }
};

TEST_F(PublishStackTest, ExampleSiteIsPublishedInWalkOrderAndServed) {
  TempDir dir;
  fs::copy(fs::path(WEXIL_SOURCE_DIR) / "examples" / "site", dir.path(),
           fs::copy_options::recursive);
  // What the default patterns keep out, and what they let through.
  dir.Write(".git/HEAD", "ref: refs/heads/main\n");
  dir.Write(".git/objects/ab/cdef", "x");
  dir.Write(".gitignore", "build/\n");
  dir.Write(".DS_Store", "\x00\x00\x00\x01" "Bud1");
  dir.Write("blog/.DS_Store", "\x00\x00\x00\x01" "Bud1");
  dir.Write(".htaccess", "Options -Indexes\n");
  dir.Write("sub/.git/config", "[core]\n");
  Project p;
  p.name = "example";  // as in examples/site/wexil.yml
  const json dist = SeedSite(p);

  RunResult r = Deploy(dir);
  const std::vector<std::string> order = {
      ".htaccess",  "about.html", "blog/2024/first-post.html", "blog/index.html",
      "css/site.css", "img/logo.png", "index.html", "js/app.js", "robots.txt",
      "sub/.git/config"};
  EXPECT_EQ(r.out, Success(p, order));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  const std::map<std::string, std::string> types = {
      {".htaccess", "text/plain; charset=utf-8"},       // sniffed
      {"about.html", "text/html"},
      {"blog/2024/first-post.html", "text/html"},
      {"blog/index.html", "text/html"},
      {"css/site.css", "text/css"},
      {"img/logo.png", "image/png"},
      {"index.html", "text/html"},
      {"js/app.js", "application/javascript"},
      {"robots.txt", "text/plain; charset=utf-8"},      // table, charset added
      {"sub/.git/config", "text/plain; charset=utf-8"},  // sniffed
  };
  const auto objects = Objects(p);
  ASSERT_EQ(objects.size(), order.size());
  for (const std::string& path : order) {
    SCOPED_TRACE(path);
    ASSERT_EQ(objects.count(path), 1u);
    const json& o = objects.at(path);
    EXPECT_EQ(o["sha256"], Sha256Hex(ReadFile(dir.path() / path)));
    EXPECT_EQ(o["content_type"], types.at(path));
    EXPECT_EQ(o["public_read"], true);
  }

  // No AWS request before the upload; every object request carries the grant and the
  // uploader's user agent; one invalidation of "/*" for the seeded distribution.
  const auto log = ctl_->Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["operation"], "PutObject");
  const auto puts = OfOperation(log, "PutObject");
  EXPECT_EQ(puts.size(), order.size());
  for (const json& e : puts) {
    EXPECT_EQ(LoggedHeader(e, "x-amz-grant-read"), kGrant);
    EXPECT_EQ(LoggedHeader(e, "x-amz-acl"), "");
    EXPECT_THAT(LoggedHeader(e, "User-Agent"), HasSubstr(" S3Manager"));
  }
  const auto inv = OfOperation(log, "CreateInvalidation");
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0]["path"],
            "/2017-10-30/distribution/" + dist["Id"].get<std::string>() + "/invalidation");
  EXPECT_THAT(inv[0]["body"].get<std::string>(),
              HasSubstr("<Paths><Quantity>1</Quantity><Items><Path>/*</Path></Items></Paths>"));

  // The site as a visitor sees it.
  struct Page {
    std::string path, file, type;
  };
  for (const Page& pg : std::vector<Page>{{"", "index.html", "text/html"},
                                          {"blog/", "blog/index.html", "text/html"},
                                          {"css/site.css", "css/site.css", "text/css"},
                                          {"img/logo.png", "img/logo.png", "image/png"},
                                          {"js/app.js", "js/app.js", "application/javascript"}}) {
    SCOPED_TRACE(pg.path);
    HttpAnswer a = ctl_->Site(p.domain, pg.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, pg.type);
    EXPECT_EQ(a.body, ReadFile(dir.path() / pg.file));
  }
}

TEST_F(PublishStackTest, ContentTypeOfEveryKind) {
  struct Case {
    std::string path, content, type;
  };
  const ExtensionTable& table = SystemExtensionTable();
  const std::vector<Case> cases = {
      {"index.html", "<p>hi</p>", "text/html"},
      {"page.htm", "x", "text/html"},
      {"style.css", "a{}", "text/css"},
      {"app.js", "var a;", "application/javascript"},
      {"INDEX.HTML", "<p>hi</p>", "text/html; charset=utf-8"},
      {"STYLE.CSS", "a{}", "text/css; charset=utf-8"},
      {"app.JS", "var a;", table.Lookup(".JS")},
      {"logo.PNG", kPng, "image/png"},
      {"README", "hello\n", "text/plain; charset=utf-8"},
      {"blob.zzqx", std::string("\x00\x01\x02" "abc", 6), "application/octet-stream"},
      {"image", kPng, "image/png"},
      {"page", "  <!DOCTYPE html><html></html>", "text/html; charset=utf-8"},
      {"feed", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"anim.", "GIF89a....", "image/gif"},
      // Only the first 512 bytes are looked at, and the whole file is uploaded after them.
      {"long", std::string(512, 'a') + std::string("\x00\x01\x02", 3) + "tail",
       "text/plain; charset=utf-8"},
      {"empty.html", "", "text/html"},
      {"empty.css", "", "text/css"},
      // An empty file whose name does not decide is plain text.
      {".nojekyll", "", "text/plain; charset=utf-8"},
  };
  ASSERT_FALSE(table.Lookup(".JS").empty());
  TempDir dir;
  Project p;
  p.name = "types";
  WriteProject(dir, p);
  for (const Case& c : cases) dir.Write(c.path, c.content);
  SeedSite(p);
  RunResult r = Deploy(dir);
  EXPECT_EQ(r.status, 0) << r.out;
  const auto objects = Objects(p);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(objects.count(c.path), 1u);
    EXPECT_EQ(objects.at(c.path)["content_type"], c.type);
    EXPECT_EQ(objects.at(c.path)["size"], c.content.size());
    EXPECT_EQ(objects.at(c.path)["sha256"], Sha256Hex(c.content));
  }
}

TEST_F(PublishStackTest, KeysKeepTheirBytes) {
  const std::vector<std::string> order = {
      "a b.html",       "dir with space/x y.txt", "hash#.txt",
      "percent%20.txt", "plus+sign.txt",          "q?uery.txt",
      "\xc3\xbcn\xc3\xaf/\xc3\xa7\xc3\xb8" "d\xc3\xa9.txt",  // ünï/çødé.txt
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.html",          // 日本語.html
  };
  TempDir dir;
  Project p;
  p.name = "keys";
  WriteProject(dir, p);
  for (const std::string& k : order) dir.Write(k, "content of " + k);
  SeedSite(p);
  RunResult r = Deploy(dir);
  EXPECT_EQ(r.out, Success(p, order));
  EXPECT_EQ(r.status, 0);
  const auto objects = Objects(p);
  std::vector<std::string> keys;
  for (const auto& [k, o] : objects) keys.push_back(k);
  std::vector<std::string> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys, sorted);
  for (const std::string& k : order) {
    EXPECT_EQ(objects.at(k)["sha256"], Sha256Hex("content of " + k)) << k;
  }
}

TEST_F(PublishStackTest, MultipartAboveFiveMebibytes) {
  const size_t part = 5242880;
  std::string body(part + 1, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 3);
  TempDir dir;
  Project p;
  p.name = "multi";
  WriteProject(dir, p);
  dir.Write("a-exact.bin", body.substr(0, part));
  dir.Write("b-over.bin", body);
  SeedSite(p);
  RunResult r = Deploy(dir);
  EXPECT_EQ(r.out, Success(p, {"a-exact.bin", "b-over.bin"}));
  EXPECT_EQ(r.status, 0);

  const auto log = ctl_->Log();
  const auto puts = OfOperation(log, "PutObject");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["path"], "/multi-bucket/a-exact.bin");
  EXPECT_EQ(puts[0]["body_length"], part);
  const auto create = OfOperation(log, "CreateMultipartUpload");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0]["path"], "/multi-bucket/b-over.bin");
  EXPECT_EQ(LoggedHeader(create[0], "x-amz-grant-read"), kGrant);
  EXPECT_FALSE(LoggedHeader(create[0], "Content-Type").empty());
  auto parts = OfOperation(log, "UploadPart");
  ASSERT_EQ(parts.size(), 2u);
  std::sort(parts.begin(), parts.end(), [](const json& a, const json& b) {
    return a["query"]["partNumber"].get<std::string>() < b["query"]["partNumber"].get<std::string>();
  });
  EXPECT_EQ(parts[0]["query"]["partNumber"], "1");
  EXPECT_EQ(parts[0]["body_length"], part);
  EXPECT_EQ(parts[1]["query"]["partNumber"], "2");
  EXPECT_EQ(parts[1]["body_length"], 1);
  EXPECT_EQ(OfOperation(log, "CompleteMultipartUpload").size(), 1u);
  const auto objects = Objects(p);
  EXPECT_EQ(objects.at("a-exact.bin")["sha256"], Sha256Hex(body.substr(0, part)));
  EXPECT_EQ(objects.at("b-over.bin")["sha256"], Sha256Hex(body));
  EXPECT_EQ(objects.at("b-over.bin")["public_read"], true);

  // A failed part aborts the upload and ends the run.
  ctl_->ClearLog();
  ctl_->Script({{"operation", "s3:UploadPart"},
                {"status", 403},
                {"code", "AccessDenied"},
                {"message", "Access Denied"},
                {"match", {{"query", {{"partNumber", "2"}}}}}});
  r = Deploy(dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, MatchesRegex("Deploying\n" + UploadLines(p, {"a-exact.bin", "b-over.bin"}) +
                                  "Failed to upload file MultipartUpload: upload multipart "
                                  "failed\n\tupload id: [^\n]+\ncaused by: AccessDenied: Access "
                                  "Denied\n\tstatus code: 403, request id: [^\n]*\n"));
  EXPECT_EQ(ctl_->Log("AbortMultipartUpload").size(), 1u);
  EXPECT_EQ(ctl_->Log("CreateInvalidation").size(), 0u);
}

// The uploader streams each part from the file: its memory is bounded by the parts in flight,
// not by the file, even behind the gateway's signature check, which reads every body before it
// answers. (Reading parts into memory would add 5 x 5 MiB in flight and fail this.) The peak is
// taken by /usr/bin/time, whose child is forked: the ru_maxrss of a child started with vfork or
// posix_spawn, as Run starts it, also counts this test process's own peak from before the exec.
TEST_F(PublishStackTest, MultipartMemoryStaysBoundedByThePartsInFlight) {
#ifdef WEXIL_TEST_UNDER_ASAN
  GTEST_SKIP() << "the sanitizers' shadow memory dwarfs the bound";
#endif
  TempDir dir;
  Project p;
  p.name = "mem";
  WriteProject(dir, p);
  dir.Write("big.bin", std::string(64 << 20, 'm'));  // 13 parts
  SeedSite(p);
  TempDir out;  // outside the tree that is published
  const fs::path peak = out.path() / "peak-kib";
  RunOptions o;
  o.cwd = dir.path();
  o.env = StackEnv(endpoint_);
  const RunResult r =
      testing::Run("/usr/bin/time", {"-f", "%M", "-o", peak.string(), WEXIL_BINARY, "deploy",
                                     "-skip-setup", "-silent"}, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ctl_->Log("UploadPart").size(), 13u);
  const long kib = std::stol(ReadFile(peak));
  EXPECT_GT(kib, 0);
  EXPECT_LT(kib, 32 * 1024) << "peak resident memory of the deploy, KiB";
}

TEST_F(PublishStackTest, SilentPrintsNothing) {
  TempDir dir;
  Project p;
  p.name = "quiet";
  WriteProject(dir, p);
  dir.Write("index.html", "<p>quiet</p>");
  dir.Write("css/site.css", "a{}");
  SeedSite(p);
  RunResult r = Deploy(dir, {"-silent"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Objects(p).size(), 2u);
  EXPECT_EQ(ctl_->Log("CreateInvalidation").size(), 1u);
}

// On a terminal the progress line comes and goes (the uploads, the invalidation's wait), and the
// screen ends with exactly the lines that the same deploy prints into a pipe; -silent shows
// nothing on a terminal either.
TEST_F(PublishStackTest, ProgressLineLeavesTheScreenAsInAPipe) {
  TempDir dir;
  Project p;
  p.name = "tty";
  WriteProject(dir, p);
  dir.Write("index.html", "<p>home</p>");
  dir.Write("css/site.css", "a{}");
  dir.Write("big.bin", std::string((5 << 20) + 1, 'x'));  // a multipart upload among them
  SeedSite(p);
  const RunResult piped = Deploy(dir);
  ASSERT_EQ(piped.status, 0) << piped.out;
  EXPECT_EQ(piped.out, Success(p, {"big.bin", "css/site.css", "index.html"}));
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);

  RunOptions o;
  o.cwd = dir.path();
  o.env = StackEnv(endpoint_);
  o.terminal_columns = 100;
  const RunResult tty = RunWexil({"deploy", "-skip-setup"}, o);
  EXPECT_EQ(tty.status, 0);
  EXPECT_EQ(tty.err, "");
  EXPECT_THAT(tty.out, HasSubstr("0/3 files, 0 B of 5.0 MiB"));  // drawn before the first upload
  EXPECT_THAT(tty.out, HasSubstr("waiting (5-10 minutes)... (waited "));
  EXPECT_EQ(ScreenText(tty.out), piped.out);

  const RunResult quiet = RunWexil({"deploy", "-skip-setup", "-silent"}, o);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
}

TEST_F(PublishStackTest, FaultyPatternUploadsNothing) {
  TempDir dir;
  Project p;
  p.name = "faulty";
  p.exclude = {"wexil\\\\.yml", "a(b"};
  WriteProject(dir, p);
  dir.Write("index.html", "<p>x</p>");
  SeedSite(p);
  RunResult r = Deploy(dir);
  EXPECT_EQ(r.out, "Deploying\nInvalid exclude regex error parsing regexp: missing closing ): `a(b`\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ctl_->Log().size(), 0u) << "no request at all";
}

TEST_F(PublishStackTest, FileFailuresEndTheRunAfterEarlierUploads) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> make;
    std::string uploaded_before;  // upload lines after a.html's
    std::string failure_regex;
  };
  const std::vector<Case> cases = {
      {"dangling link",
       [](const TempDir& d) { fs::create_symlink("nowhere", d.path() / "b.html"); }, "",
       "Failed to open file open b\\.html: No such file or directory\n"},
      {"link to a directory, type sniffed",
       [](const TempDir& d) {
         d.Write("sub/c.html", "c");
         fs::create_directory_symlink("sub", d.path() / "b");
       },
       "", "Failed reading start of file to detect content type for b read b: Is a directory\n"},
      {"link to a directory, type by name",
       [](const TempDir& d) {
         d.Write("sub/c.html", "c");
         fs::create_directory_symlink("sub", d.path() / "b.html");
       },
       "Uploading  b.html  to  fail-bucket\n", "Failed to upload file [^\n]+(\n[^\n]*)*\n"},
  };
  Project p;
  p.name = "fail";
  SeedSite(p);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteProject(dir, p);
    dir.Write("a.html", "<p>a</p>");
    c.make(dir);
    ctl_->ClearLog();
    RunResult r = Deploy(dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, MatchesRegex("Deploying\nUploading  a\\.html  to  fail-bucket\n" +
                                    c.uploaded_before + c.failure_regex));
    const auto puts = ctl_->Log("PutObject");
    ASSERT_GE(puts.size(), 1u);
    EXPECT_EQ(puts[0]["path"], "/fail-bucket/a.html");
    EXPECT_EQ(ctl_->Log("CreateInvalidation").size(), 0u);
  }
}

TEST_F(PublishStackTest, MissingDistributionFailsAfterTheUploads) {
  TempDir dir;
  Project p;
  p.name = "nodist";
  WriteProject(dir, p);
  dir.Write("index.html", "<p>x</p>");
  Boto(endpoint_, {"bucket", p.bucket(), p.region});
  ctl_->ClearLog();
  RunResult r = Deploy(dir);
  EXPECT_EQ(r.out,
            "Deploying\n" + UploadLines(p, {"index.html"}) +
                "Invalidating cache...Failed to create Invalidation InvalidParameter: 1 "
                "validation error(s) found.\n- missing required field, "
                "CreateInvalidationInput.DistributionId.\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Objects(p).count("index.html"), 1u);
  EXPECT_EQ(ctl_->Log("CreateInvalidation").size(), 0u);
}

TEST_F(PublishStackTest, MissingBucketFailsTheUpload) {
  TempDir dir;
  Project p;
  p.name = "nob";
  WriteProject(dir, p);
  dir.Write("index.html", "<p>x</p>");
  RunResult r = Deploy(dir);
  EXPECT_THAT(r.out, MatchesRegex("Deploying\nUploading  index\\.html  to  nob-bucket\n"
                                  "Failed to upload file NoSuchBucket: The specified bucket does "
                                  "not exist\n\tstatus code: 404, request id: [^,\n]*, host id: "
                                  "[^\n]*\n"));
  EXPECT_EQ(r.status, 1);
}

TEST_F(PublishStackTest, DistributionFoundOnALaterPage) {
  Project p;
  p.name = "paged";
  ctl_->SeedDomain("example.com");
  Boto(endpoint_, {"distributions", "one.s3-website-us-west-1.amazonaws.com",
                   "two.s3-website-us-west-1.amazonaws.com",
                   "three.s3-website-us-west-1.amazonaws.com"});
  const json dist = SeedSite(p);
  ctl_->PageSize("cloudfront:ListDistributions", 1);
  TempDir dir;
  WriteProject(dir, p);
  dir.Write("index.html", "<p>x</p>");
  RunResult r = Deploy(dir);
  EXPECT_EQ(r.out, Success(p, {"index.html"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ctl_->Log("ListDistributions").size(), 4u);
  const auto inv = ctl_->Log("CreateInvalidation");
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0]["path"],
            "/2017-10-30/distribution/" + dist["Id"].get<std::string>() + "/invalidation");
}

TEST_F(PublishStackTest, NothingToUploadStillInvalidates) {
  TempDir dir;
  Project p;
  p.name = "empty";
  WriteProject(dir, p);  // the project file alone, which its pattern excludes
  SeedSite(p);
  // The invalidation never completes: all 30 polls, then " done" and the final line.
  ctl_->Override({{"operation", "cloudfront:GetInvalidation"},
                  {"path", "Status"},
                  {"value", "InProgress"}});
  RunResult r = Deploy(dir);
  EXPECT_EQ(r.out, Success(p, {}));
  EXPECT_EQ(r.status, 0);
  const auto inv = ctl_->Log("CreateInvalidation");
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_THAT(inv[0]["body"].get<std::string>(),
              HasSubstr("<Paths><Quantity>1</Quantity><Items><Path>/*</Path></Items></Paths>"));
  EXPECT_EQ(ctl_->Log("GetInvalidation").size(), 30u);
  EXPECT_EQ(ctl_->Log("PutObject").size(), 0u);
}

}  // namespace
}  // namespace wexil::testing
