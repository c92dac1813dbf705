#include "flags.h"

#include <gtest/gtest.h>

namespace wexil {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string error;
  std::string domain, name, region;
  bool skip = false, autoreg = false, silent = false;
};

Parsed ParseInit(const std::vector<std::string>& args) {
  FlagSet set("init");
  Parsed p;
  set.String(&p.domain, "domain", "", "The domain this site will live at");
  set.String(&p.name, "name", "", "The name of this project");
  set.String(&p.region, "region", "us-west-1", "region usage");
  p.outcome = set.Parse(args);
  p.error = set.error();
  return p;
}

Parsed ParseDeploy(const std::vector<std::string>& args) {
  FlagSet set("deploy");
  Parsed p;
  set.Bool(&p.skip, "skip-setup", false, "u1");
  set.Bool(&p.autoreg, "auto-register", false, "u2");
  set.Bool(&p.silent, "silent", false, "u3");
  p.outcome = set.Parse(args);
  p.error = set.error();
  return p;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += "[" + a + "]";
  return s;
}

TEST(FlagsTest, TextOptions) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string error, domain, name, region;
  } cases[] = {
      {{}, O::kOk, "", "", "", "us-west-1"},
      {{"-name", "blog"}, O::kOk, "", "", "blog", "us-west-1"},
      {{"--name=blog"}, O::kOk, "", "", "blog", "us-west-1"},
      {{"-name=a=b"}, O::kOk, "", "", "a=b", "us-west-1"},
      {{"-name="}, O::kOk, "", "", "", "us-west-1"},
      {{"-name", "-domain"}, O::kOk, "", "", "-domain", "us-west-1"},
      {{"site", "-name", "x"}, O::kOk, "", "", "", "us-west-1"},
      {{"-name", "a", "-name", "b"}, O::kOk, "", "", "b", "us-west-1"},
      {{"-region", "eu-west-2", "-", "-name", "x"}, O::kOk, "", "", "", "eu-west-2"},
      {{"--", "-name", "x"}, O::kOk, "", "", "", "us-west-1"},
      {{"-name"}, O::kError, "flag needs an argument: -name", "", "", "us-west-1"},
      {{"-h"}, O::kHelp, "", "", "", "us-west-1"},
      {{"--help"}, O::kHelp, "", "", "", "us-west-1"},
      {{"-name", "x", "-help=1"}, O::kHelp, "", "", "x", "us-west-1"},
      {{"-verbose=1"}, O::kError, "flag provided but not defined: -verbose", "", "", "us-west-1"},
      {{"---x"}, O::kError, "bad flag syntax: ---x", "", "", "us-west-1"},
      {{"-=x"}, O::kError, "bad flag syntax: -=x", "", "", "us-west-1"},
      {{"--=x"}, O::kError, "bad flag syntax: --=x", "", "", "us-west-1"},
      {{"-n=ame=1"}, O::kError, "flag provided but not defined: -n", "", "", "us-west-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Parsed p = ParseInit(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.domain, c.domain);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.region, c.region);
  }
}

TEST(FlagsTest, Switches) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string error;
    bool skip, autoreg, silent;
  } cases[] = {
      {{"-silent"}, O::kOk, "", false, false, true},
      {{"-silent", "false"}, O::kOk, "", false, false, true},
      {{"-silent=false"}, O::kOk, "", false, false, false},
      {{"--", "-silent"}, O::kOk, "", false, false, false},
      {{"-skip-setup", "-skip-setup=false"}, O::kOk, "", false, false, false},
      {{"-skip-setup=T", "--auto-register=1"}, O::kOk, "", true, true, false},
      {{"-silent=maybe"}, O::kError, "invalid boolean value \"maybe\" for -silent: parse error",
       false, false, false},
      {{"-silent=yes"}, O::kError, "invalid boolean value \"yes\" for -silent: parse error", false,
       false, false},
      {{"-silent=\"\\\n"}, O::kError,
       "invalid boolean value \"\\\"\\\\\\n\" for -silent: parse error", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Parsed p = ParseDeploy(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.skip, c.skip);
    EXPECT_EQ(p.autoreg, c.autoreg);
    EXPECT_EQ(p.silent, c.silent);
  }
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(ParseDeploy({std::string("-silent=") + on}).silent) << on;
  }
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(ParseDeploy({"-silent", std::string("-silent=") + off}).silent) << off;
  }
}

TEST(FlagsTest, UsageListing) {
  FlagSet set("x");
  std::string a, abc;
  bool b = false, longer = false;
  set.String(&abc, "abc", "dflt", "text with\nsecond line");
  set.Bool(&b, "b", false, "one-letter switch");
  set.Bool(&longer, "longer", false, "switch");
  set.String(&a, "a", "", "one-letter text");
  EXPECT_EQ(set.Usage(),
            "Usage of x:\n"
            "  -a string\n    \tone-letter text\n"
            "  -abc string\n    \ttext with\n    \tsecond line (default \"dflt\")\n"
            "  -b\tone-letter switch\n"
            "  -longer\n    \tswitch\n");
}

TEST(FlagsTest, GoQuote) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"maybe", "\"maybe\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\r\a\b\f\v", "\"\\t\\n\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"\xff", "\"\\xff\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\x8b", "\"\\u200b\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},  // overlong form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(goQuote(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace wexil
