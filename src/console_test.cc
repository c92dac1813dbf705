#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "env.h"
#include "test_util.h"

namespace wexil {
namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void TearDown() override { logLevel = 0; }
  // What `fn` writes to standard output.
  template <class Fn>
  std::string Capture(Fn fn) {
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(ConsoleTest, GateIsEqualityWithOne) {
  for (int level : {-1, 0, 2, 7}) {
    logLevel = level;
    EXPECT_EQ(Capture([] {
                log("a");
                logln("b");
                logf("c%v", "d");
              }),
              "")
        << level;
  }
  logLevel = 1;
  EXPECT_EQ(Capture([] {
              log("a");
              logln("b");
              logf("c%v\n", "d");
            }),
            "ab\ncd\n");
}

TEST_F(ConsoleTest, Spacing) {
  logLevel = 1;
  Status e1 = Status::Error("e1"), e2 = Status::Error("e2");
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"log texts", Capture([] { log("a", "b"); }), "ab"},
      {"log errors", Capture([&] { log(e1, e2, "t", e1); }), "e1 e2te1"},
      {"logln upload line", Capture([] { logln("Uploading ", "a/b.html", " to ", "blog-bucket"); }),
       "Uploading  a/b.html  to  blog-bucket\n"},
      {"logln error", Capture([&] { logln("x", e1); }), "x e1\n"},
      {"logln none", Capture([] { logln(); }), "\n"},
      {"logf", Capture([] { logf("Deployed to https://%v", "a.com"); }), "Deployed to https://a.com"},
      {"logf two", Capture([] { logf("%v-%v", "1", "2"); }), "1-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(ConsoleTest, UngatedHelpersWriteWhenQuiet) {
  logLevel = 0;
  EXPECT_EQ(Capture([] { dieOnError(Status::OK(), "never"); }), "");
  EXPECT_EQ(Capture([] { printOut("plain"); }), "plain");
}

TEST_F(ConsoleTest, DieOnErrorEndsWithStatusOne) {
  EXPECT_EXIT(dieOnError(Status::Error("boom"), "Failed"), ::testing::ExitedWithCode(1), "");
}

TEST_F(ConsoleTest, CheckPanics) {
  check(Status::OK());
  EXPECT_EXIT(check(Status::Error("open x: denied")), ::testing::ExitedWithCode(2),
              "^panic: open x: denied\n\ncall trace:\n");
}

TEST(ConfirmTest, Answers) {
  struct Case {
    std::string line;
    bool yes;
  } cases[] = {
      {"y\n", true},       {"Y\n", true},        {" y \n", true},       {"y\r\n", true},
      {"\ty\t\n", true},   {"\xc2\xa0y\xe3\x80\x80\n", true},  // no-break space, ideographic space
      {"\xe2\x80\x83Y\xc2\x85\n", true},                       // em space, next line
      {"yes\n", false},    {"n\n", false},       {"\n", false},         {"yy\n", false},
      {"y y\n", false},    {"\xef\xbd\x99\n", false},  // fullwidth y
      {"\xffy\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isYes(c.line), c.yes) << c.line;
}

// Runs confirm() with `input` on standard input; returns its answer and what it wrote.
std::pair<bool, std::string> ConfirmWith(const std::string& input) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  EXPECT_EQ(write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(p[1]);
  int saved = dup(0);
  dup2(p[0], 0);
  close(p[0]);
  ::testing::internal::CaptureStdout();
  bool yes = confirm("Register that domain?");
  std::string out = ::testing::internal::GetCapturedStdout();
  dup2(saved, 0);
  close(saved);
  return {yes, out};
}

TEST(ConfirmTest, PromptAndOneLine) {
  logLevel = 0;  // the prompt is not gated
  auto [yes, out] = ConfirmWith("y\nsecond line\n");
  EXPECT_TRUE(yes);
  EXPECT_EQ(out, "Register that domain? [y/N]\n");
  auto [no, out2] = ConfirmWith("\n");
  EXPECT_FALSE(no);
  EXPECT_EQ(out2, "Register that domain? [y/N]\n");
}

TEST(ConfirmTest, EndOfInputIsFatal) {
  EXPECT_EXIT(ConfirmWith("y"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(ConfirmWith(""), ::testing::ExitedWithCode(1), "");
}


// ---- the progress line ----------------------------------------------------------------------

std::string Back(int n) { return "\x1b[" + std::to_string(n) + "D\x1b[K"; }

class ProgressTest : public ConsoleTest {
 protected:
  void SetUp() override {
    logLevel = 1;
    internal::SetTerminalForTesting(internal::Terminal{true, 80});
  }
  void TearDown() override {
    progressEnd();
    internal::SetTerminalForTesting(std::nullopt);
    logLevel = 0;
  }
  ScopedFakeEnv env_;
};

TEST(ProgressTextTest, UploadAndWait) {
  using std::chrono::milliseconds;
  struct Case {
    std::string got, want;
  } cases[] = {
      {uploadProgressText(0, 2, 0, 3072, milliseconds(0)), "0/2 files, 0 B of 3.0 KiB"},
      {uploadProgressText(1, 2, 1024, 3072, milliseconds(1000)),
       "1/2 files, 1.0 KiB of 3.0 KiB, 1.0 KiB/s"},
      {uploadProgressText(7, 1000, 5 << 20, 3LL << 30, milliseconds(2000)),
       "7/1000 files, 5.0 MiB of 3.0 GiB, 2.5 MiB/s"},
      {uploadProgressText(1, 1, 1023, 1023, milliseconds(3000)), "1/1 files, 1023 B of 1023 B, 341 B/s"},
      {waitProgressText(milliseconds(0)), "waited 0s"},
      {waitProgressText(milliseconds(59999)), "waited 59s"},
      {waitProgressText(milliseconds(65000)), "waited 1m 05s"},
      {waitProgressText(milliseconds(3723000)), "waited 1h 02m 03s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The exact bytes on a terminal: drawn behind the cursor, erased before each real line and drawn
// again after it, redrawn as files finish, erased at the end.
TEST_F(ProgressTest, UploadBytesOnATerminal) {
  const std::string out = Capture([&] {
    progressStartUpload(2, 3072);
    logln("Uploading ", "a.html", " to ", "b-bucket");
    env_->Advance(std::chrono::seconds(1));
    progressAdvance(1, 1024);
    logln("Uploading ", "c.html", " to ", "b-bucket");
    env_->Advance(std::chrono::seconds(1));
    progressAdvance(1, 2048);
    progressEnd();
  });
  const std::string p0 = "0/2 files, 0 B of 3.0 KiB";
  const std::string p1 = "1/2 files, 1.0 KiB of 3.0 KiB, 1.0 KiB/s";
  const std::string p2 = "2/2 files, 3.0 KiB of 3.0 KiB, 1.5 KiB/s";
  EXPECT_EQ(out, p0 + Back(25) + "Uploading  a.html  to  b-bucket\n" + p0 + Back(25) + p1 +
                     Back(40) + "Uploading  c.html  to  b-bucket\n" + p1 + Back(40) + p2 +
                     Back(40));
  EXPECT_EQ(testing::ScreenText(out),
            "Uploading  a.html  to  b-bucket\nUploading  c.html  to  b-bucket\n");
}

// Redraws between real lines are limited to one per 100 ms; the last file always shows.
TEST_F(ProgressTest, AdvanceRedrawsAtMostEveryTenthOfASecond) {
  const std::string out = Capture([&] {
    progressStartUpload(3, 3);
    progressAdvance(1, 1);  // at once after the first draw: skipped
    env_->Advance(std::chrono::milliseconds(100));
    progressAdvance(1, 1);  // drawn
    progressAdvance(1, 1);  // the last: drawn
    progressEnd();
  });
  EXPECT_EQ(out.find("1/3"), std::string::npos) << out;
  EXPECT_NE(out.find("2/3 files"), std::string::npos) << out;
  EXPECT_NE(out.find("3/3 files"), std::string::npos) << out;
}

// A wait after an open line: the time waited follows the line's text, is redrawn after every
// second of sleep, and the line ends as it would without it. Every second of a pause is slept
// through Env, and the pauses add up to the one asked for.
TEST_F(ProgressTest, WaitBehindAnOpenLine) {
  const std::string out = Capture([&] {
    log("Invalidating cache...");
    log("waiting (5-10 minutes)...");
    progressStartWait();
    progressSleep(std::chrono::milliseconds(2500));
    progressEnd();
    logln(" done");
  });
  EXPECT_EQ(out, "Invalidating cache...waiting (5-10 minutes)... (waited 0s)" + Back(12) +
                     " (waited 1s)" + Back(12) + " (waited 2s)" + Back(12) + " (waited 2s)" +
                     Back(12) + " done\n");
  EXPECT_EQ(testing::ScreenText(out), "Invalidating cache...waiting (5-10 minutes)... done\n");
  const std::vector<std::chrono::milliseconds> steps = {std::chrono::milliseconds(1000),
                                                        std::chrono::milliseconds(1000),
                                                        std::chrono::milliseconds(500)};
  EXPECT_EQ(env_->sleeps(), steps);
}

// What the line may not do: show anywhere but on a terminal at logLevel 1, wrap, or sit in the
// last column. Each case's output must equal the plain output byte for byte.
TEST_F(ProgressTest, NothingWhereItDoesNotFit) {
  struct Case {
    std::string name;
    bool terminal;
    int width, level;
    std::string open;  // text already on the line
  } cases[] = {
      {"not a terminal", false, 80, 1, ""},
      {"silent", true, 80, 0, ""},
      {"too few columns left", true, 30, 1, std::string(20, 'x')},
      {"row filled to its end", true, 20, 1, std::string(40, 'x')},
  };
  for (const Case& c : cases) {
    internal::SetTerminalForTesting(internal::Terminal{c.terminal, c.width});
    logLevel = c.level;
    const std::string out = Capture([&] {
      log(c.open);
      progressStartWait();
      progressSleep(std::chrono::milliseconds(2000));
      progressStartUpload(1, 1);
      progressAdvance(1, 1);
      progressEnd();
      logln(" done");
    });
    EXPECT_EQ(out, c.level == 1 ? c.open + " done\n" : "") << c.name;
    EXPECT_EQ(progressEnabled(), c.terminal && c.level == 1) << c.name;
  }
}

// Cut to the columns left on the row, keeping the last one free.
TEST_F(ProgressTest, CutToTheRow) {
  internal::SetTerminalForTesting(internal::Terminal{true, 30});
  const std::string out = Capture([] {
    log("0123456789");  // 10 columns used, 19 left before the last
    progressStartUpload(1000, 1 << 30);
    progressEnd();
  });
  EXPECT_EQ(out, "0123456789 (0/1000 files, 0 B" + Back(19));
}

// Off a terminal a pause is one sleep, as the waits' own tests expect.
TEST(ProgressSleepTest, OnePauseOffATerminal) {
  ScopedFakeEnv env;
  internal::SetTerminalForTesting(internal::Terminal{false, 80});
  logLevel = 1;
  progressStartWait();
  progressSleep(std::chrono::seconds(60));
  progressEnd();
  logLevel = 0;
  internal::SetTerminalForTesting(std::nullopt);
  EXPECT_EQ(env->sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(60)});
}

}  // namespace
}  // namespace wexil
