#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace wexil
