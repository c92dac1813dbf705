// The setup sequence of `wexil deploy` against the local AWS stack: the built binary's exact
// output and exit status, and every request it sent (from the gateway's request log), for the
// registration, certificate and record stages; plus the waits, run in-process on a fake clock.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "acm.h"
#include "console.h"
#include "env.h"
#include "hardening_stack_util.h"
#include "route53.h"
#include "stack_control.h"
#include "test_util.h"

namespace wexil::testing {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char kAccessKey[] = "AKIAWEXILTESTKEY0001";
const char kSecretKey[] = "wexil+test/secret=KEY%0001";

// ---- expected texts ---------------------------------------------------------------------------

std::string RegistrationCheck(const std::string& root) {
  return "Checking domain " + root + " registration...";
}
const char kNotRegistered[] = "\nNot registered in our Route53\n";
const char kPriceText[] =
    "\nBut it *is* available to register.  For current prices, see the document linked at:\n"
    "https://aws.amazon.com/route53/pricing/\n\t\t\t\t\n";
const char kComPrice[] = "(As of April 2018, .com TLDs were $12/yr)\n";
const char kPrompt[] = "Register that domain? [y/N]\n";
const char kNotAvailable[] =
    "\nUnfortunately that domain is not available to register.  Maybe it's still\n"
    "registering from the last time you ran wexil?  If so, try again in a few.\n"
    "If you own that domain through a different registrar, transfer it to\n"
    "route53.  Alternately, use both --skip-dns and --skip-domain to bypass\n"
    "this (you'll have to manage your own domain + dns setup then)\n"
    "(//TODO: implement those flags)\n";
const char kRegistrationTimeout[] =
    "\nTimed out waiting for registration to finish.  It may yet succeed - check your aws "
    "console.\n";
const char kWaiting[] =
    "waiting for validation (takes up to a few hours - feel free to ctrl-c and restart wexil "
    "later)...";
const char kCreatingRecord[] = "not yet valid; creating validation dns records...";

// The registration stage of a domain that is not held and is available, up to the prompt.
std::string AvailableIntro(const std::string& root) {
  return "Deploying\n" + RegistrationCheck(root) + kNotRegistered + kPriceText + kComPrice;
}
std::string CertCheck(const std::string& domain) {
  return "Checking ACM cert for " + domain + "...";
}
// A new certificate that validates once its record is published.
std::string NewCertValidated(const std::string& domain) {
  return CertCheck(domain) + "doesn't exist; creating..." + kCreatingRecord + kWaiting +
         "Certificate validated done\n";
}
// What dieOnError prints for a failure scripted by Stop() (after Normalize()).
std::string Stopped(const std::string& message, const std::string& code) {
  return message + " " + code + ": stopped by the test\n\tstatus code: 400, request id: RID\n";
}

// Request ids and certificate ids differ from run to run.
std::string Normalize(std::string s) {
  s = std::regex_replace(s, std::regex("request id: [^,\n]*"), "request id: RID");
  s = std::regex_replace(s, std::regex("certificate/[0-9a-f-]+"), "certificate/ID");
  return s;
}

const json kContact = {{"AddressLine1", "1 Main St"}, {"AddressLine2", ""},
                       {"City", "Springfield"},      {"ContactType", "PERSON"},
                       {"CountryCode", "US"},        {"Email", "jo@example.com"},
                       {"FirstName", "Jo"},          {"LastName", "Doe"},
                       {"PhoneNumber", "+1.5555550100"}, {"State", "IL"},
                       {"ZipCode", "62701"}};

// The operations of the three services of these stages, in the order the gateway saw them.
const char* const kMyServices[] = {"route53domains", "acm", "route53"};
const char* const kCreatingOperations[] = {
    "RegisterDomain",   "RequestCertificate", "ChangeResourceRecordSets", "CreateBucket",
    "PutBucketWebsite", "CreateDistribution", "CreateHostedZone"};

// The python3 that the PATH names, resolved once (a version manager's shim costs seconds).
const std::string& Python() {
  static const std::string path = [] {
    RunResult r = Run("/usr/bin/env", {"python3", "-c", "import sys; print(sys.executable)"});
    return r.out.substr(0, r.out.find('\n'));
  }();
  return path;
}

class SetupStackTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    if (HasFatalFailure()) return;
    WriteProject("www.example.com");
    project_.Write("index.html", "<!doctype html><title>Home</title><p>Hello\n");
    project_.Write("css/site.css", "body { color: #222; }\n");
  }

  std::map<std::string, std::string> AwsEnv() const {
    return {{"AWS_ENDPOINT_URL", endpoint_},
            {"AWS_ACCESS_KEY_ID", kAccessKey},
            {"AWS_SECRET_ACCESS_KEY", kSecretKey}};
  }

  void WriteProject(const std::string& domain) {
    project_.Write("wexil.yml", RegisteringProjectYaml(domain));
  }

  // Runs `wexil deploy ARGS` in the project; `input` is standard input (none: /dev/null).
  RunResult Deploy(const std::vector<std::string>& args,
                   std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> argv = {"deploy"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.cwd = project_.path();
    opts.env = AwsEnv();
    opts.stdin_data = std::move(input);
    RunResult r = RunWexil(argv, opts);
    r.out = Normalize(r.out);
    return r;
  }

  // Every request of `operation` fails with a 400 answer and the code `code`.
  void Stop(const std::string& operation, const std::string& code) {
    ctl_->Script({{"operation", operation},
                  {"status", 400},
                  {"code", code},
                  {"message", "stopped by the test"},
                  {"times", nullptr}});
  }
  // Ends the run at the certificate stage's first request.
  void StopAtCertificate() { Stop("acm:ListCertificates", "AccessDeniedException"); }
  std::string StoppedAtCertificate(const std::string& domain = "www.example.com") {
    return CertCheck(domain) +
           Stopped("Failed to load acm certificates", "AccessDeniedException");
  }

  // The operations sent to Route 53 Domains, ACM and Route 53 since `since` (a log id).
  std::vector<std::string> MyOperations(int since = 0) {
    std::vector<std::string> ops;
    for (const json& e : ctl_->Log()) {
      if (e["id"].get<int>() <= since) continue;
      for (const char* s : kMyServices) {
        if (e["service"] == s) ops.push_back(e["operation"].get<std::string>());
      }
    }
    return ops;
  }
  int LastLogId() {
    auto log = ctl_->Log();
    return log.empty() ? 0 : log.back()["id"].get<int>();
  }
  size_t Count(const std::string& operation) { return ctl_->Log(operation).size(); }
  // The JSON bodies of the logged requests of `operation`.
  json JsonBodies(const std::string& operation) {
    json out = json::array();
    for (const json& e : ctl_->Log(operation))
      out.push_back(json::parse(e["body"].get<std::string>()));
    return out;
  }

  // Runs a Python snippet with boto3 clients `acm` and `r53` on the stack; returns what it
  // printed as JSON on its last line.
  json Boto(const std::string& code) {
    std::string script =
        "import boto3, json\n"
        "_dumps = json.dumps\n"
        "json.dumps = lambda o: _dumps(o, default=str)\n"
        "kw = dict(endpoint_url='" + endpoint_ + "', region_name='us-east-1')\n"
        "acm = boto3.client('acm', **kw)\n"
        "r53 = boto3.client('route53', **kw)\n" + code;
    RunOptions opts;
    opts.env = AwsEnv();
    RunResult r = wexil::testing::Run(Python(), {"-c", script}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    auto nl = r.out.find_last_of('\n', r.out.size() >= 2 ? r.out.size() - 2 : 0);
    std::string last = nl == std::string::npos ? r.out : r.out.substr(nl + 1);
    return last.empty() ? json() : json::parse(last);
  }
  // Requests a certificate for each of `domains`, in order; returns their ARNs.
  std::vector<std::string> RequestCertificates(const std::vector<std::string>& domains) {
    return Boto("print(json.dumps([acm.request_certificate(DomainName=d, "
                "ValidationMethod='DNS')['CertificateArn'] for d in " +
                json(domains).dump() + "]))")
        .get<std::vector<std::string>>();
  }
  // Ends the run at the certificate's third read: after its validation record was published.
  void StopAfterValidationRecord() {
    ctl_->Script({{"operation", "acm:DescribeCertificate"},
                  {"status", 400},
                  {"code", "ResourceNotFoundException"},
                  {"message", "stopped by the test"},
                  {"skip", 2},
                  {"times", nullptr}});
  }

  TempDir project_;
};

// The one ResourceRecordSet of a logged ChangeResourceRecordSets request, as member paths and
// texts ("Name", "AliasTarget/DNSName", ...), plus "Comment", "Action" and "Changes" (count).
std::map<std::string, std::string> ChangeMembers(const json& entry) {
  std::map<std::string, std::string> m;
  pugi::xml_document doc;
  const std::string body = entry["body"].get<std::string>();
  EXPECT_TRUE(doc.load_buffer(body.data(), body.size())) << body;
  pugi::xml_node batch = doc.document_element().child("ChangeBatch");
  m["Comment"] = batch.child("Comment").text().get();
  m["Changes"] = std::to_string(std::distance(batch.child("Changes").children().begin(),
                                              batch.child("Changes").children().end()));
  pugi::xml_node change = batch.child("Changes").child("Change");
  m["Action"] = change.child("Action").text().get();
  std::function<void(pugi::xml_node, std::string)> walk = [&](pugi::xml_node n, std::string p) {
    for (pugi::xml_node c : n.children()) {
      if (c.type() != pugi::node_element) continue;
      std::string path = p.empty() ? c.name() : p + "/" + c.name();
      if (c.first_child().type() == pugi::node_pcdata) {
        m[path] = c.text().get();
      } else {
        walk(c, path);
      }
    }
  };
  walk(change.child("ResourceRecordSet"), "");
  return m;
}

// ---- the whole sequence -----------------------------------------------------------------------

TEST_F(SetupStackTest, FreshAccountFullRunThenSecondRunCreatesNothing) {
  RunResult r = Deploy({"-auto-register"});
  EXPECT_EQ(r.out,
            AvailableIntro("example.com") + "Registering example.com... done\n" +
                NewCertValidated("www.example.com") +
                "Checking bucket blog-bucket... bucket doesn't exist; creating it now... done\n"
                "Making S3 bucket website... done\n"
                "CloudFront distribution does not exist; creating\n"
                "Waiting for distribution to finish (20-40 minutes)... done\n"
                "Creating A-record alias to domain\n"
                "Uploading  css/site.css  to  blog-bucket\n"
                "Uploading  index.html  to  blog-bucket\n"
                "Invalidating cache...waiting (5-10 minutes)... done\n"
                "Deployed to https://www.example.com");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0) << r.out;

  // The order of the stages' requests: registration, certificate (two reads, record check and
  // creation, a poll that sees it validated, then the fresh pass's two reads), then the alias.
  EXPECT_EQ(MyOperations(), (std::vector<std::string>{
                                "GetDomainDetail", "CheckDomainAvailability", "RegisterDomain",
                                "GetOperationDetail", "ListCertificates", "RequestCertificate",
                                "DescribeCertificate", "DescribeCertificate", "ListHostedZones",
                                "ListResourceRecordSets", "ListHostedZones",
                                "ChangeResourceRecordSets", "DescribeCertificate",
                                "DescribeCertificate", "DescribeCertificate", "ListHostedZones",
                                "ListResourceRecordSets", "ListHostedZones",
                                "ChangeResourceRecordSets"}));

  const json domainOnly = json::object({{"DomainName", "example.com"}});
  EXPECT_EQ(JsonBodies("GetDomainDetail"), json::array({domainOnly}));
  EXPECT_EQ(JsonBodies("CheckDomainAvailability"), json::array({domainOnly}));
  EXPECT_EQ(JsonBodies("RegisterDomain"),
            json::array({json::object({{"DomainName", "example.com"},
                                       {"DurationInYears", 1},
                                       {"AutoRenew", false},
                                       {"AdminContact", kContact},
                                       {"RegistrantContact", kContact},
                                       {"TechContact", kContact}})}));
  EXPECT_EQ(JsonBodies("ListCertificates"), json::array({json::object()}));
  EXPECT_EQ(JsonBodies("RequestCertificate"),
            json::array({json::object(
                {{"DomainName", "www.example.com"},
                 {"SubjectAlternativeNames", json::array({"*.www.example.com"})},
                 {"ValidationMethod", "DNS"}})}));
  for (const json& e : ctl_->Log("ListHostedZones")) EXPECT_EQ(e["query"], json::object());
  for (const json& e : ctl_->Log("ListResourceRecordSets")) {
    EXPECT_EQ(e["query"], json::object());
  }

  // The validation record is the one ACM asks for, in the root domain's zone, TTL 300.
  const json cert = Boto(
      "a = acm.list_certificates()['CertificateSummaryList'][0]['CertificateArn']\n"
      "print(json.dumps(acm.describe_certificate(CertificateArn=a)['Certificate']))");
  EXPECT_EQ(cert["Status"], "ISSUED");
  const json rr = cert["DomainValidationOptions"][0]["ResourceRecord"];
  const json zones = Boto("print(json.dumps(r53.list_hosted_zones()['HostedZones']))");
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0]["Name"], "example.com.");
  const std::string zoneId = zones[0]["Id"].get<std::string>();  // "/hostedzone/ID"
  const std::string zonePath = "/2013-04-01" + zoneId + "/rrset/";
  const std::vector<json> changes = ctl_->Log("ChangeResourceRecordSets");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["path"], zonePath);
  const auto validation = ChangeMembers(changes[0]);
  EXPECT_EQ(validation, (std::map<std::string, std::string>{
                            {"Comment", validation.at("Comment")},
                            {"Changes", "1"},
                            {"Action", "CREATE"},
                            {"Name", rr["Name"].get<std::string>()},
                            {"Type", "CNAME"},
                            {"TTL", "300"},
                            {"ResourceRecords/ResourceRecord/Value", rr["Value"].get<std::string>()}}));
  EXPECT_FALSE(validation.at("Comment").empty());

  // The alias: the configured name itself, in the root domain's zone, pointing at the
  // distribution that CloudFront created.
  const json dists = Boto(
      "import botocore\n"
      "cf = boto3.client('cloudfront', **kw)\n"
      "print(json.dumps([d['DomainName'] for d in cf.list_distributions()['DistributionList']"
      ".get('Items', [])]))");
  ASSERT_EQ(dists.size(), 1u);
  EXPECT_EQ(changes[1]["path"], zonePath);
  EXPECT_EQ(ChangeMembers(changes[1]),
            (std::map<std::string, std::string>{
                {"Comment", validation.at("Comment")},
                {"Changes", "1"},
                {"Action", "CREATE"},
                {"Name", "www.example.com"},
                {"Type", "A"},
                {"AliasTarget/HostedZoneId", "Z2FDTNDATAQYW2"},
                {"AliasTarget/DNSName", dists[0].get<std::string>()},
                {"AliasTarget/EvaluateTargetHealth", "false"}}));

  // A visitor reaches the home page through the alias, the distribution and the bucket.
  HttpAnswer home = ctl_->Site("www.example.com");
  EXPECT_EQ(home.status, 200) << home.body;
  EXPECT_EQ(home.body, "<!doctype html><title>Home</title><p>Hello\n");

  // A second run finds everything and creates nothing.
  const int before = LastLogId();
  RunResult again = Deploy({});
  EXPECT_EQ(again.out,
            "Deploying\n" + RegistrationCheck("example.com") + "Looks good!\n" +
                CertCheck("www.example.com") +
                "already exists; ensuring it's validated...Certificate validated done\n"
                "Checking bucket blog-bucket... bucket already exists. done\n"
                "Bucket correctly configured for website\n"
                "Domain has a (hopefully-correct) alias already configured\n"
                "Uploading  css/site.css  to  blog-bucket\n"
                "Uploading  index.html  to  blog-bucket\n"
                "Invalidating cache...waiting (5-10 minutes)... done\n"
                "Deployed to https://www.example.com");
  EXPECT_EQ(again.status, 0);
  for (const json& e : ctl_->Log()) {
    if (e["id"].get<int>() <= before) continue;
    for (const char* op : kCreatingOperations) EXPECT_NE(e["operation"], op) << e.dump();
  }
  EXPECT_EQ(MyOperations(before),
            (std::vector<std::string>{"GetDomainDetail", "ListCertificates",
                                      "DescribeCertificate", "DescribeCertificate",
                                      "ListHostedZones", "ListResourceRecordSets"}));

  // A change of the domain alone: the distribution is found again through the bucket's website
  // endpoint, and only the certificate and the alias of the new name are made.
  WriteProject("blog.example.com");
  const int beforeChange = LastLogId();
  RunResult changed = Deploy({});
  EXPECT_EQ(changed.out,
            "Deploying\n" + RegistrationCheck("example.com") + "Looks good!\n" +
                NewCertValidated("blog.example.com") +
                "Checking bucket blog-bucket... bucket already exists. done\n"
                "Bucket correctly configured for website\n"
                "Creating A-record alias to domain\n"
                "Uploading  css/site.css  to  blog-bucket\n"
                "Uploading  index.html  to  blog-bucket\n"
                "Invalidating cache...waiting (5-10 minutes)... done\n"
                "Deployed to https://blog.example.com");
  EXPECT_EQ(changed.status, 0);
  size_t distributions = 0;
  for (const json& e : ctl_->Log("CreateDistribution")) {
    distributions += e["id"].get<int>() > beforeChange;
  }
  EXPECT_EQ(distributions, 0u);
  const std::vector<json> allChanges = ctl_->Log("ChangeResourceRecordSets");
  ASSERT_EQ(allChanges.size(), 4u);
  EXPECT_EQ(ChangeMembers(allChanges[3]).at("Name"), "blog.example.com");
  EXPECT_EQ(ChangeMembers(allChanges[3]).at("AliasTarget/DNSName"), dists[0].get<std::string>());
  // The distribution found again is used unchanged: its aliases and certificate are still those
  // of www.example.com, so a visitor of the new name is refused, as CloudFront would refuse
  // him, while the old name is still served.
  HttpAnswer moved = ctl_->Site("blog.example.com");
  EXPECT_EQ(moved.status, 502) << moved.body;
  EXPECT_EQ(ctl_->Site("www.example.com").status, 200);
}

// With -skip-setup no stage runs: the upload is the first request.
TEST_F(SetupStackTest, SkipSetupSendsNoSetupRequest) {
  RunResult r = Deploy({"-skip-setup"});
  EXPECT_EQ(r.status, 1);  // no bucket: the upload fails
  const std::vector<json> log = ctl_->Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["operation"], "PutObject") << log[0].dump();
  EXPECT_TRUE(MyOperations().empty());
}

// ---- domain registration ----------------------------------------------------------------------

TEST_F(SetupStackTest, RegistrationPrompt) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string out;
    int status;
    size_t registrations;
  };
  const std::string intro = AvailableIntro("example.com");
  const std::string failedRead = "Failed reading y/n input EOF\n";
  const std::vector<Case> cases = {
      {"yes", {}, "y\n", intro + kPrompt + "Registering example.com... done\n" +
                             StoppedAtCertificate(), 1, 1},
      {"yes with blanks", {}, " Y \n", intro + kPrompt + "Registering example.com... done\n" +
                                           StoppedAtCertificate(), 1, 1},
      // Declining passes the stage: the certificate stage comes next.
      {"no", {}, "n\n", intro + kPrompt + StoppedAtCertificate(), 1, 0},
      {"empty line", {}, "\n", intro + kPrompt + StoppedAtCertificate(), 1, 0},
      {"end of input", {}, "", intro + kPrompt + failedRead, 1, 0},
      {"no line break", {}, "y", intro + kPrompt + failedRead, 1, 0},
      {"auto-register", {"-auto-register"}, "n\n",
       intro + "Registering example.com... done\n" + StoppedAtCertificate(), 1, 1},
      // -silent keeps the prompt and the fatal messages only.
      {"silent, no", {"-silent"}, "n\n",
       kPrompt + Stopped("Failed to load acm certificates", "AccessDeniedException"), 1, 0},
      {"silent, end of input", {"-silent"}, "", std::string(kPrompt) + failedRead, 1, 0},
      {"silent, auto-register", {"-silent", "-auto-register"}, std::nullopt,
       Stopped("Failed to load acm certificates", "AccessDeniedException"), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctl_->Reset();
    StopAtCertificate();
    RunResult r = Deploy(c.args, c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Count("RegisterDomain"), c.registrations);
    EXPECT_EQ(Count("ListCertificates"), c.out.find("Failed reading") == std::string::npos ? 1u : 0u);
  }
}

TEST_F(SetupStackTest, DomainHeldPassesAtOnce) {
  ctl_->SeedDomain("example.com");
  StopAtCertificate();
  RunResult r = Deploy({});
  EXPECT_EQ(r.out, "Deploying\n" + RegistrationCheck("example.com") + "Looks good!\n" +
                       StoppedAtCertificate());
  EXPECT_EQ(Count("CheckDomainAvailability"), 0u);
}

TEST_F(SetupStackTest, NotAvailable) {
  ctl_->SeedDomain("example.com", false, /*taken=*/true);
  RunResult r = Deploy({"-auto-register"});
  EXPECT_EQ(r.out, "Deploying\n" + RegistrationCheck("example.com") + kNotRegistered +
                       kNotAvailable);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Count("RegisterDomain"), 0u);
  EXPECT_EQ(Count("ListCertificates"), 0u);

  RunResult silent = Deploy({"-silent"});
  EXPECT_EQ(silent.out, kNotAvailable);
  EXPECT_EQ(silent.status, 1);
}

TEST_F(SetupStackTest, AvailabilityAnswers) {
  struct Case {
    std::vector<std::string> answers;
    bool available;
    size_t checks;
  };
  const std::vector<Case> cases = {
      {{"PENDING", "PENDING", "PENDING", "AVAILABLE"}, true, 4},
      {{"PENDING", "AVAILABLE"}, true, 2},
      {{"PENDING", "PENDING", "PENDING", "PENDING"}, false, 4},
      {{"AVAILABLE_RESERVED"}, false, 1},  // only the exact word counts
      {{"available"}, false, 1},
      {{"DONT_KNOW"}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers.front() + " x" + std::to_string(c.answers.size()));
    ctl_->Reset();
    StopAtCertificate();
    ctl_->Override({{"operation", "route53domains:CheckDomainAvailability"},
                    {"path", "Availability"},
                    {"values", c.answers}});
    RunResult r = Deploy({"-auto-register"});
    const std::string head = "Deploying\n" + RegistrationCheck("example.com") + kNotRegistered;
    EXPECT_EQ(r.out, c.available ? AvailableIntro("example.com") +
                                       "Registering example.com... done\n" +
                                       StoppedAtCertificate()
                                 : head + kNotAvailable);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Count("CheckDomainAvailability"), c.checks);
  }
}

TEST_F(SetupStackTest, RegistrationOperation) {
  struct Case {
    std::string name;
    json override;  // Status of GetOperationDetail
    std::string tail;
    size_t polls;
  };
  const std::vector<Case> cases = {
      {"succeeds after polls", {{"values", {"SUBMITTED", "IN_PROGRESS", "successful"}}},
       " done\n" + StoppedAtCertificate(), 4},
      {"fails", {{"values", {"IN_PROGRESS", "FAILED"}}}, "Domain registration failed\n", 2},
      // At the time-out the deploy goes on with the certificate stage.
      {"times out", {{"value", "IN_PROGRESS"}}, kRegistrationTimeout + StoppedAtCertificate(), 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctl_->Reset();
    StopAtCertificate();
    json o = c.override;
    o["operation"] = "route53domains:GetOperationDetail";
    o["path"] = "Status";
    ctl_->Override(o);
    RunResult r = Deploy({"-auto-register"});
    EXPECT_EQ(r.out, AvailableIntro("example.com") + "Registering example.com..." + c.tail);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Count("GetOperationDetail"), c.polls);
    const auto reg = ctl_->Log("RegisterDomain");
    ASSERT_EQ(reg.size(), 1u);
  }
}

TEST_F(SetupStackTest, RegistrarFailures) {
  struct Case {
    std::string operation;
    std::string out;
  };
  const std::string check = "Deploying\n" + RegistrationCheck("example.com");
  const std::vector<Case> cases = {
      // The not-found phrase is what marks a domain the account does not hold; other failures
      // end the run.
      {"GetDomainDetail", check + Stopped("error loading domain: ", "InvalidInput")},
      {"CheckDomainAvailability",
       check + kNotRegistered + Stopped("error getting domain availability", "InvalidInput")},
      {"RegisterDomain", AvailableIntro("example.com") + "Registering example.com..." +
                             Stopped("Failed to register domain", "InvalidInput")},
      {"GetOperationDetail",
       AvailableIntro("example.com") + "Registering example.com..." +
           Stopped("Failed to get registration operation (but probably still registered the "
                   "domain)",
                   "InvalidInput")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    ctl_->Reset();
    Stop("route53domains:" + c.operation, "InvalidInput");
    RunResult r = Deploy({"-auto-register"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Count("ListCertificates"), 0u);
  }
}

TEST_F(SetupStackTest, OnlyTheRootDomainIsRegistered) {
  WriteProject("a.b.example.org");
  StopAtCertificate();
  RunResult r = Deploy({"-auto-register"});
  EXPECT_EQ(r.out, "Deploying\n" + RegistrationCheck("example.org") + kNotRegistered +
                       kPriceText + "Registering example.org... done\n" +
                       StoppedAtCertificate("a.b.example.org"));
  EXPECT_EQ(JsonBodies("RegisterDomain").at(0)["DomainName"], "example.org");
}

// A client that cannot be set up ends the run before any request, with the client's error.
TEST_F(SetupStackTest, ClientSetupFailureEndsTheRun) {
  RunOptions opts;
  opts.cwd = project_.path();
  opts.env = AwsEnv();
  opts.env["AWS_CA_BUNDLE"] = (project_.path() / "missing-ca.pem").string();
  RunResult r = RunWexil({"deploy", "-auto-register"}, opts);
  EXPECT_EQ(r.out, "Deploying\n" + RegistrationCheck("example.com") +
                       "LoadCustomCABundleError: failed to load custom CA bundle PEM file\n"
                       "caused by: open " + (project_.path() / "missing-ca.pem").string() +
                       ": No such file or directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ctl_->Log().size(), 0u);
}

TEST_F(SetupStackTest, DomainWithoutDotEndsBeforeAnyRequest) {
  WriteProject("localhost");
  RunResult r = Deploy({"-auto-register"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("localhost"), std::string::npos) << r.out;
  EXPECT_EQ(ctl_->Log().size(), 0u);
}

// ---- certificate ------------------------------------------------------------------------------

TEST_F(SetupStackTest, CertificateValidationStates) {
  const std::string validationStatus = "Certificate.DomainValidationOptions.0.ValidationStatus";
  struct Case {
    std::string name;
    json override;  // of DescribeCertificate's first validation entry
    std::string tail;  // after "doesn't exist; creating..."
    int status;
    size_t reads;  // DescribeCertificate requests
    size_t records;  // ChangeResourceRecordSets requests
  };
  const std::string stop = Stopped("Error HEADing bucket", "AccessDenied");
  const std::vector<Case> cases = {
      {"failed", {{"path", validationStatus}, {"value", "FAILED"}},
       "Err!  Cert validation failed!\n", 1, 2, 0},
      // Pending for the first two polls after the record was made; the third sees it validated
      // and a fresh pass (two reads) reports it.
      {"pending, then validated",
       {{"path", validationStatus},
        {"values", {"PENDING_VALIDATION", "PENDING_VALIDATION", "PENDING_VALIDATION",
                    "PENDING_VALIDATION"}}},
       std::string(kCreatingRecord) + kWaiting + "Certificate validated done\n", -1, 7, 1},
      {"pending, then failed",
       {{"path", validationStatus},
        {"values", {"PENDING_VALIDATION", "PENDING_VALIDATION", "PENDING_VALIDATION", "FAILED",
                    "FAILED", "FAILED"}}},
       std::string(kCreatingRecord) + kWaiting + "Err!  Cert validation failed!\n", 1, 6, 1},
      {"any other word is validated", {{"path", validationStatus}, {"value", "SUCCESSISH"}},
       "Certificate validated done\n", -1, 2, 0},
      {"times out", {{"path", validationStatus}, {"value", "PENDING_VALIDATION"}},
       std::string(kCreatingRecord) + kWaiting +
           "\nTimed out waiting for ACM certificate to validate.\n",
       1, 182, 1},
      // What the validation needs never comes: a clear message after the five reads.
      {"no validation entry", {{"path", "Certificate.DomainValidationOptions"}, {"value", json::array()}},
       "Err!  ACM lists no domain validation for certificate "
       "arn:aws:acm:us-east-1:123456789012:certificate/ID\n",
       1, 6, 0},
      {"no status", {{"path", validationStatus}, {"value", nullptr}},
       "Err!  ACM has not reported the validation status of certificate "
       "arn:aws:acm:us-east-1:123456789012:certificate/ID yet; run wexil again in a few "
       "minutes\n",
       1, 6, 0},
      {"pending without record",
       {{"path", "Certificate.DomainValidationOptions.0.ResourceRecord"}, {"value", nullptr}},
       "Err!  ACM has not given the validation DNS record of certificate "
       "arn:aws:acm:us-east-1:123456789012:certificate/ID yet; run wexil again in a few "
       "minutes\n",
       1, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctl_->Reset();
    ctl_->SeedDomain("example.com");
    Stop("s3:HeadBucket", "AccessDenied");  // the stage after the certificate
    json o = c.override;
    o["operation"] = "acm:DescribeCertificate";
    ctl_->Override(o);
    RunResult r = Deploy({});
    const std::string head = "Deploying\n" + RegistrationCheck("example.com") + "Looks good!\n" +
                             CertCheck("www.example.com") + "doesn't exist; creating...";
    if (c.status == -1) {
      // The certificate stage passed; the bucket stage came next.
      EXPECT_EQ(r.out.substr(0, head.size() + c.tail.size()), head + c.tail);
      EXPECT_EQ(r.out.substr(head.size() + c.tail.size(), 16), "Checking bucket ");
    } else {
      EXPECT_EQ(r.out, head + c.tail);
      EXPECT_EQ(r.status, c.status);
    }
    EXPECT_EQ(Count("DescribeCertificate"), c.reads);
    EXPECT_EQ(Count("ChangeResourceRecordSets"), c.records);
    EXPECT_EQ(Count("RequestCertificate"), 1u);
  }
}

// A run stopped while the certificate is pending resumes through the existing certificate: the
// validation record (whose name ACM gives with a final ".") is found, on a later page of the
// zone's records, and not created again.
TEST_F(SetupStackTest, ResumedWithValidationRecordPresent) {
  ctl_->SeedDomain("example.com");
  StopAfterValidationRecord();
  RunResult first = Deploy({});
  EXPECT_EQ(first.out, "Deploying\n" + RegistrationCheck("example.com") + "Looks good!\n" +
                           CertCheck("www.example.com") + "doesn't exist; creating..." +
                           kCreatingRecord + kWaiting +
                           Stopped("Failed to describe ACM certificate",
                                   "ResourceNotFoundException"));
  ASSERT_EQ(Count("ChangeResourceRecordSets"), 1u);

  ctl_->ClearScripts();
  ctl_->Override({{"operation", "acm:DescribeCertificate"},
                  {"path", "Certificate.DomainValidationOptions.0.ValidationStatus"},
                  {"values", {"PENDING_VALIDATION", "PENDING_VALIDATION", "PENDING_VALIDATION"}}});
  ctl_->PageSize("route53:ListResourceRecordSets", 1);
  Stop("s3:HeadBucket", "AccessDenied");
  const int before = LastLogId();
  RunResult second = Deploy({});
  const std::string expected = "Deploying\n" + RegistrationCheck("example.com") +
                               "Looks good!\n" + CertCheck("www.example.com") +
                               "already exists; ensuring it's validated..." + kCreatingRecord +
                               kWaiting + "Certificate validated done\n";
  EXPECT_EQ(second.out.substr(0, expected.size()), expected);
  EXPECT_EQ(Count("ChangeResourceRecordSets"), 1u);  // none in the second run
  EXPECT_EQ(Count("RequestCertificate"), 1u);
  // The zone holds NS, SOA and the record: with one record per page, the record is on a later
  // page, asked for from the name and type that the previous page named.
  int pages = 0;
  for (const json& e : ctl_->Log("ListResourceRecordSets")) {
    if (e["id"].get<int>() <= before) continue;
    ++pages;
    if (pages > 1) {
      EXPECT_TRUE(e["query"].contains("name")) << e.dump();
      EXPECT_TRUE(e["query"].contains("type")) << e.dump();
    }
  }
  EXPECT_GE(pages, 2);
}

TEST_F(SetupStackTest, WhichCertificateCounts) {
  ctl_->SeedDomain("example.com");
  // Only the exact name counts, not the wildcard or another letter case; with one summary per
  // page the match comes on the third page.
  const std::string mine = RequestCertificates({"*.www.example.com", "WWW.example.com",
                                                "www.example.com", "www.example.com"})[2];
  ctl_->PageSize("acm:ListCertificates", 1);
  Stop("s3:HeadBucket", "AccessDenied");
  ctl_->ClearLog();
  RunResult r = Deploy({});
  const std::string expected = "Deploying\n" + RegistrationCheck("example.com") +
                               "Looks good!\n" + CertCheck("www.example.com") +
                               "already exists; ensuring it's validated..." + kCreatingRecord +
                               kWaiting + "Certificate validated done\n";
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  EXPECT_EQ(Count("RequestCertificate"), 0u);
  const auto lists = ctl_->Log("ListCertificates");
  EXPECT_EQ(lists.size(), 3u);  // no page after the first match
  for (const json& d : JsonBodies("DescribeCertificate")) EXPECT_EQ(d["CertificateArn"], mine);
}

TEST_F(SetupStackTest, CertificateFailures) {
  struct Case {
    std::string operation, code, tail;
  };
  const std::vector<Case> cases = {
      {"acm:ListCertificates", "AccessDeniedException",
       Stopped("Failed to load acm certificates", "AccessDeniedException")},
      {"acm:RequestCertificate", "LimitExceededException",
       "doesn't exist; creating..." +
           Stopped("Failed to request ACM certificate", "LimitExceededException")},
      {"acm:DescribeCertificate", "ResourceNotFoundException",
       "doesn't exist; creating..." +
           Stopped("Failed to describe ACM certificate", "ResourceNotFoundException")},
      {"route53:ListHostedZones", "AccessDenied",
       "doesn't exist; creating..." + std::string(kCreatingRecord) +
           Stopped("Failed to list hosted zones", "AccessDenied")},
      {"route53:ListResourceRecordSets", "AccessDenied",
       "doesn't exist; creating..." + std::string(kCreatingRecord) +
           Stopped("Failed listing resource record sets", "AccessDenied")},
      // A refused creation prints the code line before the message, whatever the verbosity.
      {"route53:ChangeResourceRecordSets", "InvalidChangeBatch",
       "doesn't exist; creating..." + std::string(kCreatingRecord) +
           "code= InvalidChangeBatch\n" +
           Stopped("Failed to create dns record", "InvalidChangeBatch")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    ctl_->Reset();
    ctl_->SeedDomain("example.com");
    Stop(c.operation, c.code);
    RunResult r = Deploy({});
    EXPECT_EQ(r.out, "Deploying\n" + RegistrationCheck("example.com") + "Looks good!\n" +
                         CertCheck("www.example.com") + c.tail);
    EXPECT_EQ(r.status, 1);
  }
}

// An answer without a member that the stage needs fails the step, as a garbled answer would.
TEST_F(SetupStackTest, AnswerWithoutANeededMemberFailsTheStep) {
  struct Case {
    std::string operation, member, out;
    bool held;  // the account holds example.com
  };
  const std::string held = "Deploying\n" + RegistrationCheck("example.com") + "Looks good!\n" +
                           CertCheck("www.example.com");
  const std::string creating = held + "doesn't exist; creating...";
  auto missing = [](const std::string& message, const std::string& member) {
    return message + " SerializationError: the answer has no " + member + "\n";
  };
  const std::vector<Case> cases = {
      {"route53domains:CheckDomainAvailability", "Availability",
       "Deploying\n" + RegistrationCheck("example.com") + kNotRegistered +
           missing("error getting domain availability", "Availability"),
       false},
      {"route53domains:RegisterDomain", "OperationId",
       AvailableIntro("example.com") + "Registering example.com..." +
           missing("Failed to register domain", "OperationId"),
       false},
      {"acm:ListCertificates", "CertificateSummaryList",
       held + missing("Failed to load acm certificates", "CertificateSummaryList"), true},
      {"acm:RequestCertificate", "CertificateArn",
       creating + missing("Failed to request ACM certificate", "CertificateArn"), true},
      {"acm:DescribeCertificate", "Certificate",
       creating + missing("Failed to describe ACM certificate", "Certificate"), true},
      {"route53:ListHostedZones", "HostedZones",
       creating + kCreatingRecord + missing("Failed to list hosted zones", "HostedZones"), true},
      {"route53:ListResourceRecordSets", "ResourceRecordSets",
       creating + kCreatingRecord +
           missing("Failed listing resource record sets", "ResourceRecordSets"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    ctl_->Reset();
    if (c.held) ctl_->SeedDomain("example.com");
    ctl_->Override({{"operation", c.operation}, {"path", c.member}, {"value", nullptr}});
    RunResult r = Deploy({"-auto-register"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
  }
}

// ---- hosted zones -----------------------------------------------------------------------------

TEST_F(SetupStackTest, HostedZoneMissing) {
  ctl_->SeedDomain("example.com", /*hosted_zone=*/false);
  RunResult r = Deploy({});
  EXPECT_EQ(r.out, "Deploying\n" + RegistrationCheck("example.com") + "Looks good!\n" +
                       CertCheck("www.example.com") + "doesn't exist; creating..." +
                       kCreatingRecord + "Couldn't find hosted zone for domain\n");
  EXPECT_EQ(r.status, 1);
  // The message goes through the gated output.
  RunResult silent = Deploy({"-silent"});
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.status, 1);
}

// Declining the registration passes the stage; the account then has no zone for the domain.
TEST_F(SetupStackTest, DeclinedRegistrationMeetsTheMissingZone) {
  RunResult r = Deploy({}, "n\n");
  EXPECT_EQ(r.out, AvailableIntro("example.com") + kPrompt + CertCheck("www.example.com") +
                       "doesn't exist; creating..." + kCreatingRecord +
                       "Couldn't find hosted zone for domain\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Count("RequestCertificate"), 1u);
}

TEST_F(SetupStackTest, ZoneOnALaterPage) {
  for (const char* d : {"aaa.com", "bbb.com"}) ctl_->SeedDomain(d);
  const std::string zoneId = ctl_->SeedDomain("example.com")["hosted_zone_id"];
  ctl_->SeedDomain("zzz.com");
  ctl_->PageSize("route53:ListHostedZones", 1);
  Stop("s3:HeadBucket", "AccessDenied");
  RunResult r = Deploy({});
  const std::string expected = "Deploying\n" + RegistrationCheck("example.com") +
                               "Looks good!\n" + NewCertValidated("www.example.com");
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  const auto changes = ctl_->Log("ChangeResourceRecordSets");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["path"], "/2013-04-01" + zoneId + "/rrset/");
  // Every page is read (the last zone wins), each from the marker the page before named.
  const auto lists = ctl_->Log("ListHostedZones");
  EXPECT_EQ(lists.size(), 2u * 4);  // two look-ups of four pages
  EXPECT_EQ(lists[0]["query"], json::object());
  EXPECT_TRUE(lists[1]["query"].contains("marker"));
}

TEST_F(SetupStackTest, TwoZonesOfTheRootNameTheLaterListedWins) {
  ctl_->SeedDomain("example.com");
  const json second = Boto(
      "z = r53.create_hosted_zone(Name='example.com', CallerReference='second',"
      " HostedZoneConfig={'Comment': 'private', 'PrivateZone': True},"
      " VPC={'VPCRegion': 'us-east-1', 'VPCId': 'vpc-12345678'})\n"
      "print(json.dumps([z['Id'] for z in r53.list_hosted_zones()['HostedZones']]))");
  ASSERT_EQ(second.size(), 2u);
  ctl_->PageSize("route53:ListHostedZones", 1);
  StopAfterValidationRecord();
  Deploy({});
  const auto changes = ctl_->Log("ChangeResourceRecordSets");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["path"], "/2013-04-01" + second[1].get<std::string>() + "/rrset/");
}

// ---- the alias stage, in-process --------------------------------------------------------------

// Runs the library's functions in this process against the stack, on a fake clock that starts
// now (signatures carry its time) and advances only by the tool's own sleeps.
class SetupInProcessTest : public SetupStackTest {
 protected:
  void SetUp() override {
    SetupStackTest::SetUp();
    for (const auto& [k, v] : AwsEnv()) setenv(k.c_str(), v.c_str(), 1);
    SetEnvForTesting(&clock_);
    logLevel = 1;
  }
  void TearDown() override {
    SetEnvForTesting(nullptr);
    logLevel = 0;
  }
  // Sleeps of the fake clock, in whole seconds.
  std::vector<long> Sleeps() {
    std::vector<long> s;
    for (milliseconds d : clock_.sleeps()) s.push_back(static_cast<long>(d.count() / 1000));
    return s;
  }

  FakeEnv clock_{Env::Clock::now()};
};

TEST_F(SetupInProcessTest, AliasCreatedOnceInTheRootZone) {
  const std::string zoneId = ctl_->SeedDomain("example.com")["hosted_zone_id"];
  ctl_->SeedDomain("www.example.com");
  ::testing::internal::CaptureStdout();
  ensureDomainPointingToCloudfront("d111111abcdef8.cloudfront.net", "www.example.com");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Creating A-record alias to domain\n");
  EXPECT_EQ(MyOperations(), (std::vector<std::string>{"ListHostedZones", "ListResourceRecordSets",
                                                      "ListHostedZones",
                                                      "ChangeResourceRecordSets"}));
  const auto changes = ctl_->Log("ChangeResourceRecordSets");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["path"], "/2013-04-01" + zoneId + "/rrset/");
  auto m = ChangeMembers(changes[0]);
  m.erase("Comment");
  EXPECT_EQ(m, (std::map<std::string, std::string>{
                   {"Changes", "1"},
                   {"Action", "CREATE"},
                   {"Name", "www.example.com"},
                   {"Type", "A"},
                   {"AliasTarget/HostedZoneId", "Z2FDTNDATAQYW2"},
                   {"AliasTarget/DNSName", "d111111abcdef8.cloudfront.net"},
                   {"AliasTarget/EvaluateTargetHealth", "false"}}));

  ::testing::internal::CaptureStdout();
  ensureDomainPointingToCloudfront("d222222abcdef8.cloudfront.net", "www.example.com");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Domain has a (hopefully-correct) alias already configured\n");
  EXPECT_EQ(Count("ChangeResourceRecordSets"), 1u);
}

TEST_F(SetupInProcessTest, AnyARecordCountsOtherTypesDoNot) {
  ctl_->SeedDomain("example.com");
  Boto(
      "z = r53.list_hosted_zones()['HostedZones'][0]['Id']\n"
      "r53.change_resource_record_sets(HostedZoneId=z, ChangeBatch={'Changes': [\n"
      " {'Action': 'CREATE', 'ResourceRecordSet': {'Name': 'plain.example.com', 'Type': 'A',"
      "  'TTL': 60, 'ResourceRecords': [{'Value': '192.0.2.1'}]}},\n"
      " {'Action': 'CREATE', 'ResourceRecordSet': {'Name': 'txt.example.com', 'Type': 'TXT',"
      "  'TTL': 60, 'ResourceRecords': [{'Value': '\"x\"'}]}}]})\n"
      "print('null')");
  ctl_->PageSize("route53:ListResourceRecordSets", 1);
  ctl_->ClearLog();
  ::testing::internal::CaptureStdout();
  ensureDomainPointingToCloudfront("d1.cloudfront.net", "plain.example.com");
  ensureDomainPointingToCloudfront("d1.cloudfront.net", "txt.example.com");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Domain has a (hopefully-correct) alias already configured\n"
            "Creating A-record alias to domain\n");
  EXPECT_EQ(Count("ChangeResourceRecordSets"), 1u);
}

TEST_F(SetupInProcessTest, RegistrationWaits) {
  // Four availability checks, 1 s apart.
  ctl_->Override({{"operation", "route53domains:CheckDomainAvailability"},
                  {"path", "Availability"},
                  {"values", {"PENDING", "PENDING", "PENDING", "AVAILABLE"}}});
  EXPECT_TRUE(getDomainAvailability("example.com"));
  EXPECT_EQ(Sleeps(), (std::vector<long>{1, 1, 1}));

  // The registration is polled at once, then every 60 s; the time-out text follows 60 s after
  // the 60th poll, and the stage returns.
  ctl_->Override({{"operation", "route53domains:GetOperationDetail"},
                  {"path", "Status"},
                  {"value", "IN_PROGRESS"}});
  // A contact that Route 53 Domains accepts (an empty contact type or country code is not one
  // of its values).
  const contactDetailsType contact = {"1 Main St", "", "Springfield", "PERSON", "US",
                                      "jo@example.com", "Jo", "Doe", "+1.5555550100", "IL",
                                      "62701"};
  ::testing::internal::CaptureStdout();
  registerDomain("example.com", contact);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            std::string("Registering example.com...") + kRegistrationTimeout);
  std::vector<long> expected = {1, 1, 1};
  expected.insert(expected.end(), 60, 60);
  EXPECT_EQ(Sleeps(), expected);
  EXPECT_EQ(Count("GetOperationDetail"), 60u);
}

TEST_F(SetupInProcessTest, CertificateWaits) {
  ctl_->SeedDomain("example.com");
  const std::string arn = RequestCertificates({"www.example.com"})[0];
  // Two reads without a status (5 s after each), then pending: the record is made, 5 s pass,
  // two polls still see it pending (60 s after each), the third sees it validated.
  ctl_->Override({{"operation", "acm:DescribeCertificate"},
                  {"path", "Certificate.DomainValidationOptions.0.ValidationStatus"},
                  {"values",
                   {nullptr, nullptr, "PENDING_VALIDATION", "PENDING_VALIDATION",
                    "PENDING_VALIDATION", "PENDING_VALIDATION"}}});
  ::testing::internal::CaptureStdout();
  setACMDNS(arn, "www.example.com");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            std::string(kCreatingRecord) + kWaiting + "Certificate validated");
  EXPECT_EQ(Sleeps(), (std::vector<long>{5, 5, 5, 60, 60}));
  EXPECT_EQ(Count("DescribeCertificate"), 9u);
}

}  // namespace
}  // namespace wexil::testing
