#include "names.h"

#include <libpsl.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_util.h"

namespace wexil {
namespace {

using nlohmann::json;

// botocore's endpoint data of this machine (data/endpoints.json of the installed botocore): the
// partitions, their regions and the regions each service has endpoints in.
json BotocoreEndpoints() {
  testing::RunOptions o;
  o.inherit_env = true;
  testing::RunResult r = testing::Run(
      "/usr/bin/env",
      {"python3", "-c", "import botocore, os; print(os.path.dirname(botocore.__file__))"}, o);
  EXPECT_EQ(r.status, 0) << "botocore is not installed (scripts/install-deps.sh): " << r.err;
  const std::filesystem::path file =
      std::filesystem::path(r.out.substr(0, r.out.find('\n'))) / "data" / "endpoints.json";
  return json::parse(testing::ReadFile(file));
}

// The regions of `partition` ("aws", "aws-cn", ...) that S3 serves; every region of the
// partition when `s3Only` is false.
std::vector<std::string> Regions(const json& endpoints, const std::string& partition,
                                 bool s3Only) {
  std::vector<std::string> out;
  for (const json& p : endpoints["partitions"]) {
    if (p["partition"] != partition) continue;
    for (const auto& [region, _] : p["regions"].items()) {
      if (!s3Only || p["services"]["s3"]["endpoints"].contains(region)) out.push_back(region);
    }
  }
  return out;
}

TEST(NamesTest, BucketName) {
  EXPECT_EQ(bucketName("blog"), "blog-bucket");
  EXPECT_EQ(bucketName("My Blog"), "My Blog-bucket");
}

TEST(NamesTest, WebsiteEndpointOfEveryCommercialRegion) {
  const std::set<std::string> dash = {"us-east-1",      "us-west-1",      "us-west-2",
                                      "eu-west-1",      "ap-southeast-1", "ap-southeast-2",
                                      "ap-northeast-1", "sa-east-1"};
  const json endpoints = BotocoreEndpoints();
  const std::vector<std::string> regions = Regions(endpoints, "aws", /*s3Only=*/true);
  ASSERT_GE(regions.size(), 30u) << "botocore's endpoint data lists too few S3 regions";
  // The Public Suffix List (private section) names many of these hosts too: a second witness.
  const psl_ctx_t* psl = psl_latest(nullptr);
  ASSERT_NE(psl, nullptr);
  size_t witnessed = 0;
  std::set<std::string> seenDash;
  for (const std::string& region : regions) {
    const std::string host = websiteEndpointHost("b", region);
    const std::string want = dash.count(region) ? "b.s3-website-" + region + ".amazonaws.com"
                                                : "b.s3-website." + region + ".amazonaws.com";
    EXPECT_EQ(host, want) << "region " << region;
    if (dash.count(region)) seenDash.insert(region);
    EXPECT_TRUE(checkRegion(region).ok()) << "region " << region << ": "
                                          << checkRegion(region).message();
    const int flags = PSL_TYPE_PRIVATE | PSL_TYPE_NO_STAR_RULE;
    const bool listedDash =
        psl_is_public_suffix2(psl, ("s3-website-" + region + ".amazonaws.com").c_str(), flags);
    const bool listedDot =
        psl_is_public_suffix2(psl, ("s3-website." + region + ".amazonaws.com").c_str(), flags);
    if (listedDash || listedDot) {
      ++witnessed;
      EXPECT_NE(listedDash, listedDot) << "region " << region;
      EXPECT_EQ(host, std::string("b.") + (listedDash ? "s3-website-" : "s3-website.") + region +
                          ".amazonaws.com")
          << "region " << region << " (Public Suffix List)";
    }
  }
  EXPECT_EQ(seenDash, dash) << "a dash-form region is missing from botocore's S3 regions";
  EXPECT_GE(witnessed, 10u) << "the Public Suffix List names too few website endpoints";
  psl_free(const_cast<psl_ctx_t*>(psl));

  // A region newer than this machine's data takes the dot form.
  EXPECT_EQ(websiteEndpointHost("b", "xy-north-9"), "b.s3-website.xy-north-9.amazonaws.com");
}

TEST(NamesTest, RegionsOfOtherPartitionsAreRefused) {
  const json endpoints = BotocoreEndpoints();
  size_t refused = 0;
  for (const json& p : endpoints["partitions"]) {
    const std::string partition = p["partition"];
    if (partition == "aws") continue;
    for (const std::string& region : Regions(endpoints, partition, /*s3Only=*/false)) {
      const Status s = checkRegion(region);
      ASSERT_FALSE(s.ok()) << "region " << region << " of partition " << partition;
      EXPECT_NE(s.message().find("\"" + region + "\""), std::string::npos) << s.message();
      EXPECT_NE(s.message().find("commercial partition"), std::string::npos) << s.message();
      ++refused;
    }
  }
  EXPECT_GE(refused, 10u) << "botocore's endpoint data lists too few other partitions";
  // Texts that are no region of another partition pass; S3 judges them.
  for (const char* region : {"", "US-GOV-WEST-1", "mars-1", "us-east-1 "}) {
    EXPECT_TRUE(checkRegion(region).ok()) << "region '" << region << "'";
  }
}

TEST(NamesTest, RootDomain) {
  struct Case {
    std::string domain, root, shown;
  } cases[] = {
      {"example.com", "example.com", "example.com"},
      {"www.example.com", "example.com", "example.com"},
      {"a.b.c.example.org", "example.org", "example.org"},
      {"www.example.co.uk", "example.co.uk", "example.co.uk"},
      {"shop.example.com.au", "example.com.au", "example.com.au"},
      {"shop.example.co.jp", "example.co.jp", "example.co.jp"},
      {"x.example.com.br", "example.com.br", "example.com.br"},
      {"WWW.Example.com", "example.com", "Example.com"},
      {"Shop.Example.CO.UK", "example.co.uk", "Example.CO.UK"},
      {"www.bücher.de", "xn--bcher-kva.de", "bücher.de"},
      {"WWW.BÜCHER.DE", "xn--bcher-kva.de", "BÜCHER.DE"},
      {"www.xn--bcher-kva.de", "xn--bcher-kva.de", "xn--bcher-kva.de"},
      {"www.пример.рф", "xn--e1afmkfd.xn--p1ai", "пример.рф"},
      {"www\xe3\x80\x82" "bücher\xe3\x80\x82" "de", "xn--bcher-kva.de",
       "xn--bcher-kva.de"},                             // ideographic full stops
      {"user.github.io", "github.io", "github.io"},      // the private section does not count
      {"www.ck", "www.ck", "www.ck"},                    // an exception rule (!www.ck)
      {"a.b.foo.ck", "b.foo.ck", "b.foo.ck"},            // a wildcard rule (*.ck)
      {"www.example.zz", "example.zz", "example.zz"},    // an unlisted suffix: the default rule
      // No root domain.
      {"co.uk", "", ""},
      {"com.au", "", ""},
      {"com", "", ""},
      {"foo.ck", "", ""},
      {"localhost", "", ""},
      {"a..b.com", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getRootDomain(c.domain), c.root) << "domain '" << c.domain << "'";
    EXPECT_EQ(shownRootDomain(c.domain), c.shown) << "domain '" << c.domain << "'";
  }
}

TEST(NamesTest, RequestDomain) {
  struct Case {
    std::string domain, want;
  } cases[] = {
      {"www.example.com", "www.example.com"},
      {"WWW.Example.com", "www.example.com"},
      {"www.bücher.de", "www.xn--bcher-kva.de"},
      {"WWW.Bücher.DE", "www.xn--bcher-kva.de"},
      {"XN--BCHER-KVA.de", "xn--bcher-kva.de"},
      {"faß.de", "xn--fa-hia.de"},  // non-transitional: ß stays itself
      {"www.example.co.uk", "www.example.co.uk"},
      {"Not A Host.COM", "not a host.com"},  // undefined input: lower-cased, nothing more
  };
  for (const Case& c : cases) {
    EXPECT_EQ(requestDomain(c.domain), c.want) << "domain '" << c.domain << "'";
  }
}

TEST(NamesTest, CheckDomain) {
  struct Case {
    std::string domain;
    std::string error;  // a piece of the message; "" when the domain is accepted
  } cases[] = {
      {"www.example.com", ""},
      {"example.com", ""},
      {"WWW.Example.com", ""},
      {"www.bücher.de", ""},
      {"www.example.co.uk", ""},
      {"ab--cd.example.com", ""},
      {"localhost", "has no \".\""},
      {"", "has no \".\""},
      {"com", "has no \".\""},
      {"co.uk", "is a public suffix"},
      {"CO.UK", "is a public suffix"},
      {"com.au", "is a public suffix"},
      {"foo.ck", "is a public suffix"},
      {"example.com.", "empty label"},
      {".com", "empty label"},
      {"a..b.com", "empty label"},
      {".", "empty label"},
      {"exa_mple.com", "a character other than"},
      {"a b.example.com", "a character other than"},
      {"bü_cher.de", "a character other than"},
      {"-www.example.com", "begins or ends with \"-\""},
      {"www-.example.com", "begins or ends with \"-\""},
      {"xn--zz.de", "not a valid A-label"},
      {"\xe2\x98\x83.com", "no IDNA form"},  // a snowman: disallowed in IDNA
      {std::string(64, 'a') + ".com", "longer than 63"},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd') + ".com",
       "longer than 253"},
      {"1.2.3.4", "all digits"},
  };
  for (const Case& c : cases) {
    const Status s = checkDomain(c.domain);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << "domain '" << c.domain << "': " << s.message();
      continue;
    }
    ASSERT_FALSE(s.ok()) << "domain '" << c.domain << "'";
    EXPECT_NE(s.message().find(c.error), std::string::npos)
        << "domain '" << c.domain << "': " << s.message();
    // The message names the domain as written.
    EXPECT_NE(s.message().find("\"" + c.domain + "\""), std::string::npos)
        << "domain '" << c.domain << "': " << s.message();
  }
}

}  // namespace
}  // namespace wexil
