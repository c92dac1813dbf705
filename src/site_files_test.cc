#include "site_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace wexil {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Collected {
  Status status;
  std::vector<std::string> files;
  std::vector<std::string> lines;
};

Collected Collect(const fs::path& root, const std::vector<std::string>& exclude = {}) {
  Collected c;
  c.status = CollectSiteFiles(
      exclude, &c.files, [&](const std::string& line) { c.lines.push_back(line); },
      root.string());
  return c;
}

void Touch(const testing::TempDir& dir, const std::vector<std::string>& files) {
  for (const auto& f : files) dir.Write(f, "x");
}

TEST(CollectSiteFiles, WalksInByteOrderDepthFirst) {
  testing::TempDir dir;
  Touch(dir, {"index.html", "B.html", "a.html", "css/site.css", "css/img/logo.png"});
  Collected c = Collect(dir.path());
  ASSERT_TRUE(c.status.ok()) << c.status.message();
  EXPECT_THAT(c.files,
              ElementsAre("B.html", "a.html", "css/img/logo.png", "css/site.css", "index.html"));
  EXPECT_THAT(c.lines, IsEmpty());
}

TEST(CollectSiteFiles, ADirectorysContentsComeWhereItsNameSorts) {
  // By name "a" < "a-b" < "a.txt"; by whole path "a/x" would sort after both.
  testing::TempDir dir;
  Touch(dir, {"a.txt", "a-b", "a/x", "a/\xC3\xA9", "a/Z", "\xC3\xA9t\xC3\xA9", "~"});
  fs::create_directories(dir.path() / "empty" / "deeper");
  Collected c = Collect(dir.path());
  ASSERT_TRUE(c.status.ok());
  EXPECT_THAT(c.files, ElementsAre("a/Z", "a/x", "a/\xC3\xA9", "a-b", "a.txt", "~",
                                   "\xC3\xA9t\xC3\xA9"));
}

TEST(CollectSiteFiles, KeepsArbitraryBytesOfNames) {
  testing::TempDir dir;
  const std::string newline = "new\nline.txt";
  const std::string invalid = "bad\xFF\xFE.bin";
  const std::string spaced = "with space/\x01\x7F.txt";
  Touch(dir, {newline, invalid, spaced, "d\xFF/x"});
  Collected c = Collect(dir.path());
  ASSERT_TRUE(c.status.ok());
  EXPECT_THAT(c.files, ElementsAre(invalid, "d\xFF/x", newline, spaced));
}

TEST(CollectSiteFiles, ListsSymbolicLinksWithoutFollowingThem) {
  testing::TempDir dir;
  Touch(dir, {"a.html", "css/site.css"});
  fs::create_symlink("a.html", dir.path() / "link_file");
  fs::create_directory_symlink("css", dir.path() / "link_dir");
  fs::create_symlink("nowhere", dir.path() / "link_none");
  fs::create_directory_symlink("..", dir.path() / "css" / "up");  // a loop if it were followed
  Collected c = Collect(dir.path());
  ASSERT_TRUE(c.status.ok());
  EXPECT_THAT(c.files,
              ElementsAre("a.html", "css/site.css", "css/up", "link_dir", "link_file", "link_none"));
}

TEST(CollectSiteFiles, PassesOverPipesSocketsAndDevices) {
  testing::TempDir dir;
  Touch(dir, {"a.txt", "sub/b.txt"});
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((dir.path() / "sub" / "fifo").c_str(), 0644), 0);
  fs::create_symlink("fifo", dir.path() / "link_to_fifo");
  fs::create_symlink("/dev/null", dir.path() / "link_to_device");

  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir.path() / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // A walk that opened the pipes would wait for a writer and never come back.
  Collected c = Collect(dir.path());
  close(sock);
  ASSERT_TRUE(c.status.ok());
  EXPECT_THAT(c.files, ElementsAre("a.txt", "sub/b.txt"));
  EXPECT_THAT(c.lines, IsEmpty());
}

TEST(CollectSiteFiles, EmptyTreeAndMissingTopGiveNothing) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  Collected c = Collect(dir.path(), {"("});  // never tried: nothing to try it on
  EXPECT_TRUE(c.status.ok());
  EXPECT_THAT(c.files, IsEmpty());
  c = Collect(dir.path() / "missing");
  EXPECT_TRUE(c.status.ok());
  EXPECT_THAT(c.files, IsEmpty());
  EXPECT_THAT(c.lines, IsEmpty());
}

TEST(CollectSiteFiles, AppliesTheDefaultProjectPatterns) {
  testing::TempDir dir;
  Touch(dir, {"wexil.yml", "sub/wexil.yml", "old-wexil.yml.bak", "wexilXyml", ".gitignore",
              ".git/config", ".git/objects/ab/cd", "sub/.git/HEAD", ".DS_Store",
              "css/.DS_Store", "css/site.css", ".hidden", "index.html"});
  Collected c = Collect(dir.path(), {"wexil\\.yml", "^\\.git", "\\.DS_Store"});
  ASSERT_TRUE(c.status.ok()) << c.status.message();
  EXPECT_THAT(c.files,
              ElementsAre(".hidden", "css/site.css", "index.html", "sub/.git/HEAD", "wexilXyml"));
}

TEST(CollectSiteFiles, ExcludesADirectoryByThePathsInside) {
  testing::TempDir dir;
  Touch(dir, {"drafts/a.md", "drafts/old/b.md", "drafts.txt", "x/drafts/c.md"});
  Collected c = Collect(dir.path(), {"^drafts/"});
  ASSERT_TRUE(c.status.ok());
  EXPECT_THAT(c.files, ElementsAre("drafts.txt", "x/drafts/c.md"));
}

struct MatchCase {
  std::vector<std::string> patterns;
  std::string path;
  bool excluded;
};

TEST(ExcludePatterns, MatchAsUnanchoredSearches) {
  const std::vector<MatchCase> cases = {
      {{}, "index.html", false},
      {{""}, "index.html", true},
      {{"html"}, "index.html", true},
      {{"^index"}, "index.html", true},
      {{"^html"}, "index.html", false},
      {{"^\\./"}, "index.html", false},  // paths carry no "./"
      {{"css/"}, "a/css/x", true},
      {{"^css/"}, "a/css/x", false},
      {{"\\.HTML$"}, "a.html", false},  // case matters
      {{"(?i)\\.HTML$"}, "a.html", true},
      {{"^b"}, "a\nb", false},  // "^" only at the start of the whole path
      {{"a$"}, "a\nb", false},
      {{"(?m)^b"}, "a\nb", true},
      {{"a.b"}, "a\nb", false},  // "." stops at a new line
      {{"(?s)a.b"}, "a\nb", true},
      {{"^\\d+?x$"}, "12x", true},
      {{"\\bfoo\\b"}, "a/foo.txt", true},
      {{"\\pL\\p{Greek}"}, "x\xCE\xB1", true},
      // A byte that is not UTF-8 counts as one character.
      {{"^.x$"}, "\xFFx", true},
      {{"^[^a]x$"}, "\xFFx", true},
      {{"^bad.*\\.bin$"}, "bad\xFF\xFE.bin", true},
      {{"\xC3\xA9"}, "caf\xC3\xA9", true},
      // Up to the first match; later faulty patterns are not tried.
      {{"nomatch", "html$", "("}, "index.html", true},
  };
  for (const MatchCase& c : cases) {
    ExcludePatterns patterns(c.patterns);
    bool excluded = !c.excluded;
    Status s = patterns.Excludes(c.path, &excluded);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(excluded, c.excluded) << "patterns " << ::testing::PrintToString(c.patterns)
                                    << " path " << ::testing::PrintToString(c.path);
  }
}

TEST(PatternErrorText, NamesTheReasonAndTheFragment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a**", "invalid nested repetition operator: `**`"},
      {"a{2}{3}", "invalid nested repetition operator: `{2}{3}`"},
      {"[z-a]", "invalid character class range: `z-a`"},
      {"[[:foo:]]", "invalid character class range: `[:foo:]`"},
      {"\\p{Foo}", "invalid character class range: `\\p{Foo}`"},
      {"x[a", "missing closing ]: `[a`"},
      {"(a", "missing closing ): `(a`"},
      {"a)", "unexpected ): `a)`"},
      {"x\\", "trailing backslash at end of expression: ``"},
      {"*", "missing argument to repetition operator: `*`"},
      {"a|+", "missing argument to repetition operator: `+`"},
      {"a{2,1}", "invalid repeat count: `{2,1}`"},
      {"a{1001}", "invalid repeat count: `{1001}`"},
      {"\\8", "invalid escape sequence: `\\8`"},
      {"\\Z", "invalid escape sequence: `\\Z`"},
      {"(?P<n", "invalid named capture: `(?P<n`"},
      {"(?P<a-b>x)", "invalid named capture: `(?P<a-b>`"},
      {"x(?i", "invalid or unsupported Perl syntax: `(?i`"},
      {"(?=a)", "invalid or unsupported Perl syntax: `(?=`"},
      {"ok\xFFrest", "invalid UTF-8: `\xFFrest`"},
      // Beyond the engine's memory budget for one pattern.
      {"\\pL{1000}", "expression too large: `\\pL{1000}`"},
  };
  for (const auto& [pattern, reason] : cases) {
    EXPECT_EQ(PatternErrorText(pattern), "error parsing regexp: " + reason)
        << "pattern " << ::testing::PrintToString(pattern);
  }
  EXPECT_EQ(PatternErrorText("^ok$"), "");
}

TEST(ExcludePatterns, FaultyPatternIsReportedOnlyWhenTried) {
  ExcludePatterns patterns({"^skip", "[", "never"});
  bool excluded = false;
  // The first pattern decides: the faulty one is not tried.
  ASSERT_TRUE(patterns.Excludes("skip.txt", &excluded).ok());
  EXPECT_TRUE(excluded);
  Status s = patterns.Excludes("other.txt", &excluded);
  EXPECT_EQ(s.message(), "error parsing regexp: missing closing ]: `[`");
  EXPECT_FALSE(excluded);
  // It stays faulty.
  EXPECT_EQ(patterns.Excludes("third.txt", &excluded).message(), s.message());
}

TEST(CollectSiteFiles, StopsAtTheFirstFaultyPatternTried) {
  testing::TempDir dir;
  Touch(dir, {"a.txt", "b.txt", "c.txt"});
  // "a.txt" is excluded before the faulty pattern is tried; "b.txt" tries it.
  Collected c = Collect(dir.path(), {"^a", "a{2,1}"});
  EXPECT_EQ(c.status.message(), "error parsing regexp: invalid repeat count: `{2,1}`");
  EXPECT_EQ(std::string(kInvalidExcludeRegexMessage) + " " + c.status.message(),
            "Invalid exclude regex error parsing regexp: invalid repeat count: `{2,1}`");
  // An earlier pattern that excludes every file keeps it from being tried.
  c = Collect(dir.path(), {"txt$", "a{2,1}"});
  EXPECT_TRUE(c.status.ok());
  EXPECT_THAT(c.files, IsEmpty());
}

TEST(WalkErrorLine, WrapsTheErrorText) {
  EXPECT_EQ(WalkErrorLine("lstat x: Permission denied"), "walk error [lstat x: Permission denied]\n");
}

enum class Child { kAsIs, kWithoutPrivileges };

// Runs the collection of the tree at `root` in a child process, started in `root` and walking
// ".", as a run does; returns what the child collected. kWithoutPrivileges gives up root's
// rights first, so that permission bits apply even when the tests run as root (when they do not
// run as root, the child keeps the caller's identity either way).
Collected CollectInChild(const fs::path& root, Child how) {
  int fds[2];
  if (pipe(fds) != 0) return {Status::Error("pipe failed"), {}, {}};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (how == Child::kWithoutPrivileges && geteuid() == 0 &&
        (setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(3);
    }
    if (chdir(root.c_str()) != 0) _exit(5);
    Collected c = Collect(".");
    std::string out;
    for (const auto& f : c.files) out += "F" + f + '\0';
    for (const auto& l : c.lines) out += "L" + l + '\0';
    if (!c.status.ok()) out += "S" + c.status.message() + '\0';
    for (std::size_t done = 0; done < out.size();) {
      ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(4);
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Collected c;
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    c.status = Status::Error("child failed, status " + std::to_string(wstatus));
    return c;
  }
  for (std::size_t at = 0; at < got.size();) {
    std::size_t end = got.find('\0', at);
    std::string item = got.substr(at + 1, end - at - 1);
    if (got[at] == 'F') c.files.push_back(item);
    if (got[at] == 'L') c.lines.push_back(item);
    if (got[at] == 'S') c.status = Status::Error(item);
    at = end + 1;
  }
  return c;
}

TEST(CollectSiteFiles, PassesOverWhatItCannotRead) {
  testing::TempDir dir;
  Touch(dir, {"a.txt", "noread/x.txt", "nosearch/y.txt", "nosearch/z.txt", "z.txt"});
  fs::permissions(dir.path(), fs::perms(0755));
  // Cannot be listed: contributes nothing, and nothing is printed.
  fs::permissions(dir.path() / "noread", fs::perms(0311));
  // Can be listed but not searched: its entries' status cannot be read.
  fs::permissions(dir.path() / "nosearch", fs::perms(0644));

  Collected c = CollectInChild(dir.path(), Child::kWithoutPrivileges);
  ASSERT_TRUE(c.status.ok()) << c.status.message();
  EXPECT_THAT(c.files, ElementsAre("a.txt", "z.txt"));
  EXPECT_THAT(c.lines, ElementsAre("walk error [lstat nosearch/y.txt: Permission denied]\n",
                                   "walk error [lstat nosearch/z.txt: Permission denied]\n"));
}

TEST(CollectSiteFiles, WalksTheCurrentDirectoryByDefault) {
  testing::TempDir dir;
  Touch(dir, {"index.html", "css/site.css", ".well-known/x"});
  Collected c = CollectInChild(dir.path(), Child::kAsIs);
  ASSERT_TRUE(c.status.ok()) << c.status.message();
  // No "./" in front, no "/" at either end.
  EXPECT_THAT(c.files, ElementsAre(".well-known/x", "css/site.css", "index.html"));
}

}  // namespace
}  // namespace wexil
