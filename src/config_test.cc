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
