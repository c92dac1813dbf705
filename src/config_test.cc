#include "config.h"

#include <gtest/gtest.h>

#include "init.h"

namespace wexil {
namespace {

configType Parse(const std::string& yaml) {
  configType c;
  Status s = parseConfig(yaml, &c);
  EXPECT_TRUE(s.ok()) << yaml << "\n=> " << s.message();
  return c;
}

std::string ParseError(const std::string& yaml) {
  configType c;
  c.Domain = "untouched";
  Status s = parseConfig(yaml, &c);
  EXPECT_FALSE(s.ok()) << yaml;
  EXPECT_EQ(c.Domain, "untouched") << "a failed read must not leave a partial record";
  return s.message();
}

TEST(ConfigTest, LenientReading) {
  EXPECT_EQ(Parse(""), configType{});
  EXPECT_EQ(Parse("# only a comment\n"), configType{});
  EXPECT_EQ(Parse("~\n"), configType{});

  configType c = Parse("domain: a.com\n");
  EXPECT_EQ(c.Domain, "a.com");
  EXPECT_TRUE(c.Exclude.empty());
  EXPECT_EQ(c.DomainContact, contactDetailsType{});

  c = Parse("domain: a.com\nextra: [1, 2]\ndomainContact:\n  city: X\n  pet: {a: b}\n");
  EXPECT_EQ(c.Domain, "a.com");
  EXPECT_EQ(c.DomainContact.City, "X");

  EXPECT_EQ(Parse("Domain: a.com\n").Domain, "");  // keys match case-sensitively
  EXPECT_EQ(Parse("region: 2018\n").Region, "2018");
  EXPECT_EQ(Parse("region: yes\n").Region, "yes");
  EXPECT_EQ(Parse("region: 0x1F\n").Region, "0x1F");
  EXPECT_EQ(Parse("region: '007'\n").Region, "007");
  EXPECT_EQ(Parse("name: \"a\\tb\"\n").Name, "a\tb");
  EXPECT_EQ(Parse("name: null\n").Name, "");
  EXPECT_EQ(Parse("name: ~\n").Name, "");
  EXPECT_EQ(Parse("name:\n").Name, "");
  EXPECT_EQ(Parse("name: 'null'\n").Name, "null");
  EXPECT_EQ(Parse("name: a\nname: b\n").Name, "b");
  EXPECT_EQ(Parse("a: &x v\nname: *x\n").Name, "v");

  EXPECT_TRUE(Parse("exclude:\n").Exclude.empty());
  EXPECT_EQ(Parse("exclude:\n  - a\n  -\n  - ~\n  - 5\n").Exclude,
            (std::vector<std::string>{"a", "", "", "5"}));
  EXPECT_EQ(Parse("exclude: [x, 'y']\n").Exclude, (std::vector<std::string>{"x", "y"}));
}

TEST(ConfigTest, MismatchReports) {
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {"exclude: foo\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `foo` into []string"},
      {"exclude:\n  - a\n  - [b, c]\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string"},
      {"domain: [a]\nname: {b: c}\nregion: ok\nexclude: 12\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!seq into string\n"
       "  line 2: cannot unmarshal !!map into string\n"
       "  line 4: cannot unmarshal !!int `12` into []string"},
      {"domainContact: abcdefghijklmnop\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abcdefg...` into "
       "contactDetailsType"},
      {"domainContact: abcdefghij\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abcdefghij` into "
       "contactDetailsType"},
      {"domainContact: [1]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into contactDetailsType"},
      {"domainContact:\n  city:\n    - x\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string"},
      {"exclude: yes\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `yes` into []string"},
      {"exclude: 1.5\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1.5` into []string"},
      {"exclude: 2018-04-01\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!timestamp `2018-04-01` into "
       "[]string"},
      {"exclude: '5'\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `5` into []string"},
      {"just a scalar\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just a ...` into configType"},
      {"- a\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into configType"},
      {"exclude: \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str "
       "`\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9...` into []string"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.yaml), c.error) << c.yaml;
}

TEST(ConfigTest, SyntaxErrors) {
  struct Case {
    std::string yaml, prefix;
  } cases[] = {
      {"domain: \"unclosed\n", "yaml: line "},
      {"a: b\n c: d\n  - e\n", "yaml: line "},
      {"domain: x\n\xff\n", "yaml: line 2: invalid leading UTF-8 octet"},
      {"domain: \xc3\n", "yaml: line 1: invalid trailing UTF-8 octet"},
  };
  for (const auto& c : cases) {
    std::string err = ParseError(c.yaml);
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << c.yaml << " => " << err;
  }
}

// Every kind of syntax error names the line (from 1) on which libyaml met the problem: the
// scanner's, the parser's and the composer's marks, and the reader's byte offset counted in
// lines.
TEST(ConfigTest, SyntaxErrorsNameTheProblemLine) {
  struct Case {
    const char* kind;
    std::string yaml, error;
  } cases[] = {
      {"scanner", "domain: a: b\n", "yaml: line 1: mapping values are not allowed in this context"},
      {"scanner", "\"a\\q\"\n", "yaml: line 1: found unknown escape character"},
      {"scanner", "a: b\n c: d\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"scanner", "domain: \"unclosed\n", "yaml: line 2: found unexpected end of stream"},
      {"scanner", "name: x\nregion: y\ndomain: \"a\\q\"\n",
       "yaml: line 3: found unknown escape character"},
      {"parser", "domain: [a, b}\n", "yaml: line 1: did not find expected ',' or ']'"},
      {"parser", "{a: 1]\n", "yaml: line 1: did not find expected ',' or '}'"},
      {"parser", "- a\nb: c\n", "yaml: line 2: did not find expected '-' indicator"},
      {"parser", "domain: x\n- a\n", "yaml: line 2: did not find expected key"},
      {"parser", "name: x\nexclude:\n  - a\n  b: c\n",
       "yaml: line 4: did not find expected '-' indicator"},
      {"parser", "name: x\n\n\nexclude: [a, b}\n", "yaml: line 4: did not find expected ',' or ']'"},
      {"composer", "domain: *nope\n", "yaml: line 1: found undefined alias"},
      {"composer", "name: x\nregion: y\ndomain: *nope\n", "yaml: line 3: found undefined alias"},
      {"composer", "a: \"x\xc2\x85y\xe2\x80\xa8z\"\nb: *c", "yaml: line 4: found undefined alias"},
      {"reader", "a: \x01\n", "yaml: line 1: control characters are not allowed"},
      {"reader", "domain: x\n\xff\n", "yaml: line 2: invalid leading UTF-8 octet"},
      {"reader", "a: b\r\nc: d\r\ne: \xff\n", "yaml: line 3: invalid leading UTF-8 octet"},
      {"reader", "a:\r\r\r\xff", "yaml: line 4: invalid leading UTF-8 octet"},
      {"reader", "a: \"x\xc2\x85y\xe2\x80\xa8z\"\nb: \xff", "yaml: line 4: invalid leading UTF-8 octet"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseError(c.yaml), c.error) << c.kind << " error in: " << c.yaml;
  }
}

TEST(ConfigTest, HostileInputFailsCleanly) {
  EXPECT_EQ(ParseError(std::string(100000, '[')), "yaml: line 1: exceeded max depth of 10000");
  EXPECT_EQ(ParseError("exclude: " + std::string(20000, '[')),
            "yaml: line 1: exceeded max depth of 10000");
  std::string deep_maps;
  for (int i = 0; i < 5000; ++i) deep_maps += std::string(i, ' ') + "a:\n";
  configType c;
  Status s = parseConfig(deep_maps, &c);  // either read or refused; never a crash
  if (!s.ok()) {
    EXPECT_EQ(s.message().rfind("yaml: ", 0), 0u);
  }
  std::string huge = "name: " + std::string(20 << 20, 'x') + "\n";
  EXPECT_EQ(Parse(huge).Name.size(), size_t{20} << 20);
}

TEST(ConfigTest, GeneratedFileReadsBack) {
  configType c = Parse(generateConfig("www.example.com", "blog", "us-west-1"));
  EXPECT_EQ(c.Domain, "www.example.com");
  EXPECT_EQ(c.Name, "blog");
  EXPECT_EQ(c.Region, "us-west-1");
  contactDetailsType want{"fillmein", "",         "fillmein", "PERSON",   "fillmein", "fillmein",
                          "fillmein", "fillmein", "fillmein", "fillmein", "fillmein"};
  EXPECT_EQ(c.DomainContact, want);
  EXPECT_EQ(c.Exclude, (std::vector<std::string>{"wexil\\.yml", "^\\.git", "\\.DS_Store"}));
}

TEST(ConfigTest, AwkwardValuesReadBackUnchanged) {
  for (std::string v : std::vector<std::string>{
           "", "say \"hi\"", "back\\slash", "two\nlines", "cr\rtab\t", "{{.name}}",
           "#not a comment", "caf\xc3\xa9", std::string("\x01\x1f", 2),
           // The line breaks of YAML beyond CR and LF: next line, line and paragraph separator.
           "a\xc2\x85" "b", "a\xe2\x80\xa8" "b", "a\xe2\x80\xa9" "b", "\xc2\x85",
           // ... with blanks around them, which a folded break takes along (fuzzing finding).
           "a \xe2\x80\xa9 b", "\t\xe2\x80\xa8 ", " \xc2\x85 ", "\xe2\x80\xa9",
           // A byte order mark inside a value.
           "a\xef\xbb\xbf" "b"}) {
    SCOPED_TRACE(::testing::PrintToString(v));
    configType c = Parse(generateConfig(v, v, v));
    EXPECT_EQ(c.Domain, v);
    EXPECT_EQ(c.Name, v);
    EXPECT_EQ(c.Region, v);
  }
}

TEST(ConfigTest, ReadWholeFileErrors) {
  std::string content;
  Status s = readWholeFile("/nonexistent-dir/wexil.yml", &content);
  EXPECT_EQ(s.message(), "open /nonexistent-dir/wexil.yml: No such file or directory");
  s = readWholeFile("/", &content);
  EXPECT_EQ(s.message(), "read /: Is a directory");
}

}  // namespace
}  // namespace wexil

namespace wexil {
namespace {

// The publishing settings: read by the same lenient rules, their defaults without the key, each
// type and range fault reported with its line.
TEST(ConfigTest, PublishSettings) {
  EXPECT_TRUE(configType{}.Publish.IsDefault());
  EXPECT_TRUE(Parse("domain: a.com\n").Publish.IsDefault());
  EXPECT_TRUE(Parse("publish:\n").Publish.IsDefault());
  EXPECT_TRUE(Parse("publish: {parallel: 1, maxDelete: 256, skipUnchanged: no}\n")
                  .Publish.IsDefault());

  const publishType p = Parse(
                            "publish:\n"
                            "  parallel: 16\n"
                            "  skipUnchanged: true\n"
                            "  deleteRemoved: yes\n"
                            "  maxDelete: 0\n"
                            "  other: ignored\n"
                            "  cacheControl:\n"
                            "    - match: '\\.html$'\n"
                            "      value: 'max-age=300'\n"
                            "    - match: ^assets/\n"
                            "      value: public, max-age=31536000, immutable\n"
                            "    - value: no-cache\n")
                            .Publish;
  EXPECT_EQ(p.Parallel, 16);
  EXPECT_TRUE(p.SkipUnchanged);
  EXPECT_TRUE(p.DeleteRemoved);
  EXPECT_EQ(p.MaxDelete, 0);
  ASSERT_EQ(p.CacheControl.size(), 3u);
  EXPECT_EQ(p.CacheControl[0], (cacheControlRuleType{"\\.html$", "max-age=300"}));
  EXPECT_EQ(p.CacheControl[1],
            (cacheControlRuleType{"^assets/", "public, max-age=31536000, immutable"}));
  EXPECT_EQ(p.CacheControl[2], (cacheControlRuleType{"", "no-cache"}));  // matches every path

  struct Case {
    std::string yaml;
    int parallel;
    int64_t maxDelete;
  } values[] = {
      {"publish: {parallel: 64}\n", 64, 256},     {"publish: {parallel: 0x10}\n", 16, 256},
      {"publish: {parallel: +8}\n", 8, 256},      {"publish: {parallel: ~}\n", 1, 256},
      {"publish: {maxDelete: 1_000}\n", 1, 1000}, {"publish: {maxDelete: 010}\n", 1, 8},
  };
  for (const Case& c : values) {
    const publishType q = Parse(c.yaml).Publish;
    EXPECT_EQ(q.Parallel, c.parallel) << c.yaml;
    EXPECT_EQ(q.MaxDelete, c.maxDelete) << c.yaml;
  }
}

TEST(ConfigTest, PublishSettingsFaults) {
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {"publish: 16\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `16` into publishType"},
      {"publish:\n  parallel: '16'\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `16` into int"},
      {"publish:\n  parallel: 1.5\n  skipUnchanged: 1\n  deleteRemoved: [true]\n",
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!float `1.5` into int\n"
       "  line 3: cannot unmarshal !!int `1` into bool\n"
       "  line 4: cannot unmarshal !!seq into bool"},
      {"publish:\n  maxDelete: 99999999999999999999\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `9999999...` into int"},
      {"publish:\n  cacheControl: x\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `x` into "
       "[]cacheControlRuleType"},
      {"publish:\n  cacheControl:\n    - x\n    - match: [a]\n",
       "yaml: unmarshal errors:\n"
       "  line 3: cannot unmarshal !!str `x` into cacheControlRuleType\n"
       "  line 4: cannot unmarshal !!seq into string"},
      {"publish:\n  parallel: 0\n",
       "invalid publish settings:\n  line 2: parallel must be from 1 to 64, not 0"},
      {"publish:\n  parallel: 65\n  maxDelete: -1\n",
       "invalid publish settings:\n"
       "  line 2: parallel must be from 1 to 64, not 65\n"
       "  line 3: maxDelete must be 0 or more, not -1"},
      {"publish:\n  cacheControl:\n    - match: '(a'\n      value: \"x\\ny\"\n",
       "invalid publish settings:\n"
       "  line 3: cacheControl match error parsing regexp: missing closing ): `(a`\n"
       "  line 4: cacheControl value must be one line"},
      // A type fault is reported alone: range checks need well-typed values.
      {"publish:\n  parallel: 0\n  maxDelete: x\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `x` into int"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseError(c.yaml), c.error) << c.yaml;
  }
}

}  // namespace
}  // namespace wexil
