// Hostile trees published by `wexil deploy -skip-setup` on the local AWS stack: names with new
// lines, control characters, bytes that are not UTF-8 and URL syntax, the longest keys S3 takes
// and longer ones, paths near PATH_MAX, deep nesting (deeper than the open-file limit), and a
// tree of 100,000 files. Each file arrives under its exact bytes as its key (the request the
// gateway saw, and a read-back with boto3's list_objects_v2 with EncodingType=url), or the run
// refuses it with a clear message.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hardening_stack_util.h"
#include "publish_stack_util.h"
#include "stack_control.h"

namespace wexil::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const char kBucket[] = "blog-bucket";
const char kRegion[] = "us-west-1";
const char kDeployed[] = "Deployed to https://www.example.com";

std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out.size() > 160 ? out.substr(0, 80) + "..." + out.substr(out.size() - 60) : out;
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Writes a file at the raw byte path `rel` below `root`, creating its directories.
void WriteRaw(const fs::path& root, const std::string& rel, const std::string& content) {
  std::string dir = root.string();
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    if (slash == std::string::npos) break;
    dir += "/" + rel.substr(start, slash - start);
    mkdir(dir.c_str(), 0755);
    start = slash + 1;
  }
  const std::string file = root.string() + "/" + rel;
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + Printable(file));
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

class HostileTreeStackTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    if (HasFatalFailure()) return;
    SeedExampleSite(*ctl_, endpoint_, kBucket, kRegion);
  }

  void WriteProject(const std::vector<std::string>& exclude = {"wexil\\\\.yml"}) {
    std::string y = "domain: www.example.com\nname: blog\nregion: us-west-1\nexclude:\n";
    for (const std::string& e : exclude) y += "  - \"" + e + "\"\n";
    WriteRaw(dir_.path(), "wexil.yml", y);
  }

  // deploy -skip-setup, optionally under a lower open-file limit.
  RunResult Deploy(int nofile = 0) {
    RunOptions o;
    o.cwd = dir_.path();
    o.env = StackEnv(endpoint_);
    if (nofile == 0) return RunWexil({"deploy", "-skip-setup"}, o);
    return wexil::testing::Run("/bin/sh", {"-c", "ulimit -n " + std::to_string(nofile) + " && exec \"$0\" \"$@\"",
                           WEXIL_BINARY, "deploy", "-skip-setup"},
               o);
  }

  // The keys in the bucket, exact bytes: listed with EncodingType=url and decoded here.
  std::set<std::string> BucketKeys() {
    const json keys = BotoSnippet(
        endpoint_,
        "s3 = boto3.client('s3')\n"
        "out, kw = [], {'Bucket': sys.argv[1], 'EncodingType': 'url'}\n"
        "while True:\n"
        "    page = s3.list_objects_v2(**kw)\n"
        "    out += [o['Key'] for o in page.get('Contents', [])]\n"
        "    if not page.get('IsTruncated'): break\n"
        "    kw['ContinuationToken'] = page['NextContinuationToken']\n"
        "print(json.dumps(out))\n",
        {kBucket}, kRegion);
    std::set<std::string> out;
    for (const json& k : keys) out.insert(PercentDecode(k.get<std::string>()));
    return out;
  }

  // The keys of the PutObject / CreateMultipartUpload requests that reached S3, exact bytes.
  std::vector<std::string> SentKeys() {
    std::vector<std::string> out;
    const std::string prefix = std::string("/") + kBucket + "/";
    for (const json& e : ctl_->Log("PutObject")) {
      const std::string raw = e["raw_path"].get<std::string>();
      if (raw.rfind(prefix, 0) == 0) out.push_back(PercentDecode(raw.substr(prefix.size())));
    }
    return out;
  }

  TempDir dir_;
};

// Names that no URL, XML listing or terminal takes as they are (all of them valid UTF-8): each
// one's bytes become its key.
TEST_F(HostileTreeStackTest, HostileNamesArriveUnderTheirExactBytes) {
  const std::vector<std::string> names = {
      "carriage\rreturn.txt",
      "tab\there.txt",
      std::string("ctl\x01\x02\x1f\x7f.txt"),
      "unicode-\xc3\xbc-\xe6\x97\xa5\xe6\x9c\xac.html",
      "sp ace & plus+.txt",
      "pct%20%2F%zz.txt",
      "q?uery=1#frag.txt",
      "back\\slash.txt",
      "star*[x]{y}.txt",
      "colon:semi;,comma.txt",
      "quote\"'`.txt",
      "<angle>|pipe.txt",
      " leading space",
      "trailing space ",
      "..dots..",
      "~tilde$dollar!@.txt",
      "dir with space/inner file.txt",
      "-dash",
  };
  WriteProject();
  for (const std::string& n : names) WriteRaw(dir_.path(), n, "content of " + n);
  RunResult r = Deploy();
  EXPECT_EQ(r.status, 0) << Printable(r.out);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.size() >= sizeof kDeployed - 1 &&
              r.out.substr(r.out.size() - (sizeof kDeployed - 1)) == kDeployed)
      << Printable(r.out);

  const std::set<std::string> want(names.begin(), names.end());
  const std::vector<std::string> sent = SentKeys();
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()), want) << "keys sent";
  EXPECT_EQ(sent.size(), names.size());
  const std::set<std::string> stored = BucketKeys();
  for (const std::string& n : names) {
    EXPECT_EQ(stored.count(n), 1u) << "not stored under its bytes: " << Printable(n);
  }
  for (const std::string& k : stored) {
    EXPECT_EQ(want.count(k), 1u) << "stored under a key of no file: " << Printable(k);
  }
}

// A new line in a name: S3 holds such keys, the local stack's S3 (moto) answers 404 to them.
// The request names the exact bytes, and the run ends cleanly either way.
TEST_F(HostileTreeStackTest, NewLineInANameIsSentUnderItsExactBytes) {
  WriteProject();
  const std::string name = "new\nline.html";
  WriteRaw(dir_.path(), name, "<p>nl</p>");
  RunResult r = Deploy();
  EXPECT_EQ(r.err, "");
  if (r.status == 0) {
    EXPECT_EQ(r.out.substr(r.out.size() - (sizeof kDeployed - 1)), kDeployed);
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Failed to upload file "), std::string::npos) << Printable(r.out);
    EXPECT_EQ(r.out.find("Deployed to"), std::string::npos);
  }
  EXPECT_EQ(SentKeys(), std::vector<std::string>{name});
  std::printf("new line in a key: deploy status %d\n", r.status);
}

// S3 keys are UTF-8 of at most 1024 bytes: a key of exactly 1024 bytes (below long directory
// names) is uploaded; one of 1025 bytes, a path near PATH_MAX, or a name that is not UTF-8 ends
// the run with a clear message at that file, and no later file is uploaded. (The local stack's
// S3 would take the long keys and store the others with U+FFFD in place of the bad bytes, so the
// refusal must come from the tool.)
TEST_F(HostileTreeStackTest, KeysS3CannotHoldAreRefused) {
  const std::string seg(250, 's');
  // 4 x (250 + 1) = 1004 bytes of directories, then a 20-byte name: 1024 bytes.
  const std::string dirs = seg + "/" + seg + "/" + seg + "/" + seg + "/";
  const std::string fits = dirs + std::string(20, 'f');
  ASSERT_EQ(fits.size(), 1024u);
  WriteProject();
  WriteRaw(dir_.path(), fits, "fits");
  RunResult ok = Deploy();
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(BucketKeys().count(fits), 1u);
  fs::remove_all(dir_.path() / seg);

  std::string deep;
  for (int i = 0; i < 15; ++i) deep += std::string(250, 'a' + i) + "/";
  deep += std::string(200, 'z');  // 15 * 251 + 200 = 3965 bytes
  struct Case {
    std::string name, path;
  };
  for (const Case& c : std::vector<Case>{{"1025 bytes", dirs + std::string(21, 'g')},
                                         {"near PATH_MAX", deep},
                                         {"Latin-1", "latin1-caf\xe9.html"},
                                         {"cut sequence", "cut-\xe6\x97.txt"},
                                         {"stray bytes in a directory", "d\xff\xfeir/file.html"}}) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    WriteRaw(tree.path(), "wexil.yml",
             "domain: www.example.com\nname: blog\nregion: us-west-1\nexclude:\n"
             "  - \"wexil\\\\.yml\"\n");
    WriteRaw(tree.path(), c.path, "cannot be a key");
    WriteRaw(tree.path(), "zzz-after.html", "after");
    ctl_->ClearLog();
    RunOptions o;
    o.cwd = tree.path();
    o.env = StackEnv(endpoint_);
    RunResult r = RunWexil({"deploy", "-skip-setup"}, o);
    EXPECT_EQ(r.status, 1) << "a key S3 cannot hold was not refused:\n" << Printable(r.out);
    EXPECT_EQ(r.out.find("Deployed to"), std::string::npos);
    EXPECT_NE(r.out.find("Failed to upload file "), std::string::npos) << Printable(r.out);
    EXPECT_EQ(SentKeys(), std::vector<std::string>()) << "sent after all";
  }
}

// A file nested 300 directories deep (a 600-byte key) is uploaded, also when the open-file
// limit is lower than the depth.
TEST_F(HostileTreeStackTest, DeepNestingBeyondTheOpenFileLimitLosesNothing) {
  std::string path;
  for (int i = 0; i < 300; ++i) path += "d/";
  path += "deep.html";
  WriteProject();
  WriteRaw(dir_.path(), path, "<p>deep</p>");
  WriteRaw(dir_.path(), "top.html", "<p>top</p>");
  for (int nofile : {0, 64}) {
    SCOPED_TRACE("open-file limit " + (nofile ? std::to_string(nofile) : std::string("default")));
    ctl_->ClearLog();
    RunResult r = Deploy(nofile);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> sent = SentKeys();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), path), 1) << "the deep file was left out:\n"
                                                             << r.out.substr(0, 400);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "top.html"), 1);
  }
}

// 100,000 files are collected, with everything but one (and a few others) excluded: the upload
// of 100,000 objects to the local stack would take many minutes, the collection takes seconds.
TEST_F(HostileTreeStackTest, HundredThousandFilesAreCollected) {
  WriteProject({"wexil\\\\.yml", "^many/d[0-9]+/f[0-9]+\\\\.html$"});
  for (int d = 0; d < 100; ++d) {
    const fs::path sub = dir_.path() / "many" / ("d" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = 0; f < 1000; ++f) {
      std::ofstream(sub / ("f" + std::to_string(f) + ".html")) << f;
    }
  }
  WriteRaw(dir_.path(), "many/d42/keep.html", "<p>kept</p>");
  WriteRaw(dir_.path(), "many/d99/f999.htm", "<p>also kept</p>");
  const auto start = std::chrono::steady_clock::now();
  RunResult r = Deploy();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("100,000-file tree: deploy took %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> sent = SentKeys();
  EXPECT_EQ(sent, (std::vector<std::string>{"many/d42/keep.html", "many/d99/f999.htm"}));
}

}  // namespace
}  // namespace wexil::testing
