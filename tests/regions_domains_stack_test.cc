// Whole deploys on the local AWS stack across regions and kinds of domain: a region with the dash
// form of the website endpoint and three with the dot form, a domain under a two-label public
// suffix (co.uk, com.au), one in mixed case and one with a non-ASCII label. Each run must
// complete with the names AWS expects (the registrable domain, the lower-case A-label form, the
// region's website endpoint host), serve the home page to a visitor, and a second run must
// create nothing.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "hardening_stack_util.h"
#include "stack_control.h"
#include "test_util.h"

namespace wexil::testing {
namespace {

using json = nlohmann::json;

const char kHome[] = "<!doctype html><title>Home</title><p>Hello\n";
const char* const kCreatingOperations[] = {
    "RegisterDomain",   "RequestCertificate", "ChangeResourceRecordSets", "CreateBucket",
    "PutBucketWebsite", "CreateDistribution", "CreateHostedZone"};

struct SiteCase {
  std::string name;    // of the test case
  std::string region;
  std::string domain;  // as written in wexil.yml
  // What AWS must be sent:
  std::string requestDomain;  // lower case, A-labels
  std::string root;           // the registrable domain, in that form
  std::string shownRoot;      // the root as the output shows it (the written labels)
  std::string origin;         // the website endpoint host of the bucket "site-bucket"
};

const SiteCase kCases[] = {
    {"UsWest2CoUk", "us-west-2", "www.example.co.uk", "www.example.co.uk", "example.co.uk",
     "example.co.uk", "site-bucket.s3-website-us-west-2.amazonaws.com"},
    {"EuCentral1ComAu", "eu-central-1", "shop.example.com.au", "shop.example.com.au",
     "example.com.au", "example.com.au", "site-bucket.s3-website.eu-central-1.amazonaws.com"},
    {"ApSouth1MixedCase", "ap-south-1", "WWW.Example.com", "www.example.com", "example.com",
     "Example.com", "site-bucket.s3-website.ap-south-1.amazonaws.com"},
    {"AfSouth1Idn", "af-south-1", "www.b\xc3\xbc" "cher.de", "www.xn--bcher-kva.de",
     "xn--bcher-kva.de", "b\xc3\xbc" "cher.de", "site-bucket.s3-website.af-south-1.amazonaws.com"},
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const SiteCase& c, std::ostream* os) { *os << c.name; }

class RegionsDomainsStackTest : public StackTest, public ::testing::WithParamInterface<SiteCase> {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    if (HasFatalFailure()) return;
    const SiteCase& c = GetParam();
    std::string yaml = RegisteringProjectYaml("\"" + c.domain + "\"");
    const std::string from = "name: blog\nregion: us-west-1\n";
    const size_t at = yaml.find(from);
    ASSERT_NE(at, std::string::npos) << yaml;
    yaml.replace(at, from.size(), "name: site\nregion: " + c.region + "\n");
    project_.Write("wexil.yml", yaml);
    project_.Write("index.html", kHome);
  }

  RunResult Deploy(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"deploy"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.cwd = project_.path();
    opts.env = {{"AWS_ENDPOINT_URL", endpoint_},
                {"AWS_ACCESS_KEY_ID", "AKIAWEXILTESTKEY0001"},
                {"AWS_SECRET_ACCESS_KEY", "wexil+test/secret=KEY%0001"}};
    return RunWexil(argv, opts);
  }

  // The JSON bodies of the logged requests of `operation`.
  std::vector<json> JsonBodies(const std::string& operation) {
    std::vector<json> out;
    for (const json& e : ctl_->Log(operation)) {
      out.push_back(json::parse(e["body"].get<std::string>()));
    }
    return out;
  }

  // The texts at `path` ("A/B/C") of every logged request of `operation`, whose bodies are XML.
  std::vector<std::string> XmlTexts(const std::string& operation, const std::string& path) {
    std::vector<std::string> out;
    for (const json& e : ctl_->Log(operation)) {
      pugi::xml_document doc;
      const std::string body = e["body"].get<std::string>();
      EXPECT_TRUE(doc.load_buffer(body.data(), body.size())) << body;
      pugi::xml_node n = doc.document_element();
      size_t start = 0;
      while (n && start <= path.size()) {
        const size_t slash = path.find('/', start);
        n = n.child(path.substr(start, slash == std::string::npos ? slash : slash - start).c_str());
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      out.push_back(n ? n.text().get() : "(missing)");
    }
    return out;
  }

  TempDir project_;
};

TEST_P(RegionsDomainsStackTest, DeployCompletesServesAndRepeatsWithoutCreating) {
  const SiteCase& c = GetParam();
  RunResult first = Deploy({"-auto-register"});
  const std::string comLine =
      c.root.size() > 4 && c.root.substr(c.root.size() - 4) == ".com"
          ? "(As of April 2018, .com TLDs were $12/yr)\n"
          : "";
  // Every line shows the domain as written; the certificate's id is not part of any line.
  EXPECT_EQ(first.out,
            "Deploying\nChecking domain " + c.shownRoot +
                " registration...\nNot registered in our Route53\n\nBut it *is* available to "
                "register.  For current prices, see the document linked at:\n"
                "https://aws.amazon.com/route53/pricing/\n\t\t\t\t\n" +
                comLine + "Registering " + c.shownRoot + "... done\n" +
                "Checking ACM cert for " + c.domain +
                "...doesn't exist; creating...not yet valid; creating validation dns records..."
                "waiting for validation (takes up to a few hours - feel free to ctrl-c and "
                "restart wexil later)...Certificate validated done\n"
                "Checking bucket site-bucket... bucket doesn't exist; creating it now... done\n"
                "Making S3 bucket website... done\n"
                "CloudFront distribution does not exist; creating\n"
                "Waiting for distribution to finish (20-40 minutes)... done\n"
                "Creating A-record alias to domain\n"
                "Uploading  index.html  to  site-bucket\n"
                "Invalidating cache...waiting (5-10 minutes)... done\n"
                "Deployed to https://" + c.domain)
      << "case " << c.name;
  EXPECT_EQ(first.err, "") << "case " << c.name;
  ASSERT_EQ(first.status, 0) << "case " << c.name << "\n" << first.out;

  // What AWS was sent: the registrable domain, the request form of the domain, the region's
  // website endpoint host.
  const json root = {{"DomainName", c.root}};
  EXPECT_EQ(JsonBodies("GetDomainDetail"), std::vector<json>{root}) << "case " << c.name;
  EXPECT_EQ(JsonBodies("CheckDomainAvailability"), std::vector<json>{root}) << "case " << c.name;
  const std::vector<json> registered = JsonBodies("RegisterDomain");
  ASSERT_EQ(registered.size(), 1u) << "case " << c.name;
  EXPECT_EQ(registered[0]["DomainName"], c.root) << "case " << c.name;
  const std::vector<json> requested = JsonBodies("RequestCertificate");
  ASSERT_EQ(requested.size(), 1u) << "case " << c.name;
  EXPECT_EQ(requested[0]["DomainName"], c.requestDomain) << "case " << c.name;
  EXPECT_EQ(requested[0]["SubjectAlternativeNames"], json::array({"*." + c.requestDomain}))
      << "case " << c.name;
  EXPECT_EQ(XmlTexts("CreateBucket", "LocationConstraint"), std::vector<std::string>{c.region})
      << "case " << c.name;
  EXPECT_EQ(XmlTexts("CreateDistribution", "Origins/Items/Origin/DomainName"),
            std::vector<std::string>{c.origin})
      << "case " << c.name;
  EXPECT_EQ(XmlTexts("CreateDistribution", "Aliases/Items/CNAME"),
            std::vector<std::string>{c.requestDomain})
      << "case " << c.name;
  const std::vector<std::string> names =
      XmlTexts("ChangeResourceRecordSets", "ChangeBatch/Changes/Change/ResourceRecordSet/Name");
  ASSERT_EQ(names.size(), 2u) << "case " << c.name;  // the validation record, the alias
  EXPECT_EQ(names[1], c.requestDomain) << "case " << c.name;

  // A visitor reaches the home page through the alias, the distribution and the bucket.
  HttpAnswer home = ctl_->Site(c.requestDomain);
  EXPECT_EQ(home.status, 200) << "case " << c.name << ": " << home.body;
  EXPECT_EQ(home.body, kHome) << "case " << c.name;

  // A second run finds everything again and creates nothing.
  const std::vector<json> log = ctl_->Log();
  const int before = log.empty() ? 0 : log.back()["id"].get<int>();
  RunResult again = Deploy({});
  EXPECT_EQ(again.status, 0) << "case " << c.name << "\n" << again.out;
  EXPECT_EQ(again.out,
            "Deploying\nChecking domain " + c.shownRoot + " registration...Looks good!\n" +
                "Checking ACM cert for " + c.domain +
                "...already exists; ensuring it's validated...Certificate validated done\n"
                "Checking bucket site-bucket... bucket already exists. done\n"
                "Bucket correctly configured for website\n"
                "Domain has a (hopefully-correct) alias already configured\n"
                "Uploading  index.html  to  site-bucket\n"
                "Invalidating cache...waiting (5-10 minutes)... done\n"
                "Deployed to https://" + c.domain)
      << "case " << c.name;
  for (const json& e : ctl_->Log()) {
    if (e["id"].get<int>() <= before) continue;
    for (const char* op : kCreatingOperations) {
      EXPECT_NE(e["operation"], op) << "case " << c.name << ": " << e.dump();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sites, RegionsDomainsStackTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SiteCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace wexil::testing
