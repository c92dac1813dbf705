// End-to-end runs of the built binary for the command line and init: exact standard output,
// standard error and exit status.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test_util.h"

namespace wexil::testing {
namespace {

namespace fs = std::filesystem;

const char kInitUsage[] =
    "Usage of init:\n"
    "  -domain string\n"
    "    \tThe domain this site will live at\n"
    "  -name string\n"
    "    \tThe name of this project\n"
    "  -region string\n"
    "    \tThe aws region this project's resources will live in (eg us-west-1) (default "
    "\"us-west-1\")\n";

const char kDeployUsage[] =
    "Usage of deploy:\n"
    "  -auto-register\n"
    "    \tRegister the domain name without prompting if necessary and available\n"
    "  -silent\n"
    "    \tLimits stdout to errors and user-input prompts.  Run with -auto-register or use an "
    "existing domain name to avoid a registration prompt\n"
    "  -skip-setup\n"
    "    \tAssume the infrastructure is all set up and just do the file upload + cache "
    "invalidations.\n";

std::string HelpText() {
  const char* lines[] = {
      "",
      "A tool for generating and updating flat-file sites on AWS.  Registers domain names,",
      "creates TLS certificates, makes S3 buckets, configures cloudfront distributions and",
      "syncs files.",
      "",
      "Available commands:",
      "\tinit\t\t# Generates a new wexil.yml file",
      "\tdeploy\t\t# Sets up infrastructure + syncs files to it",
      "\tversion\t\t# Print version",
      "\t",
      "Use \"wexil <command> -h\" for more information.",
      "",
      "Wexil requires an AWS IAM user with appropriate permissions.  You can set this user",
      "using one of these two patterns:",
      "",
      "\t$ AWS_PROFILE=some_profile wexil deploy -args",
      "\t$ AWS_ACCESS_KEY_ID=some_id AWS_SECRET_ACCESS_KEY=some_key wexil deploy -args",
      "",
      "AWS_PROFILE names a profile set up in an ~/.aws/credentials file as described here:",
      "",
      "\thttps://docs.aws.amazon.com/cli/latest/userguide/cli-configure-files.html",
      "",
      "Either way, the IAM user you connect should have the following permissions:",
      "",
      "{",
      "\t\"Effect\": \"Allow\",",
      "\t\"Action\": [",
      "\t\t\"route53:CreateHostedZone\",",
      "\t\t\"s3:GetBucketWebsite\",",
      "\t\t\"route53:ListHostedZones\",",
      "\t\t\"cloudfront:GetInvalidation\",",
      "\t\t\"route53:ChangeResourceRecordSets\",",
      "\t\t\"s3:CreateBucket\",",
      "\t\t\"s3:ListBucket\",",
      "\t\t\"cloudfront:CreateDistribution\",",
      "\t\t\"route53domains:GetDomainDetail\",",
      "\t\t\"s3:GetBucketAcl\",",
      "\t\t\"cloudfront:CreateInvalidation\",",
      "\t\t\"route53domains:GetOperationDetail\",",
      "\t\t\"s3:PutObject\",",
      "\t\t\"s3:GetObject\",",
      "\t\t\"route53domains:CheckDomainAvailability\",",
      "\t\t\"s3:PutBucketWebsite\",",
      "\t\t\"acm:DescribeCertificate\",",
      "\t\t\"acm:RequestCertificate\",",
      "\t\t\"route53domains:RegisterDomain\",",
      "\t\t\"cloudfront:ListDistributions\",",
      "\t\t\"route53:ListResourceRecordSets\",",
      "\t\t\"s3:PutBucketAcl\",",
      "\t\t\"acm:ListCertificates\",",
      "\t\t\"s3:PutObjectAcl\",",
      "\t\t\"s3:PutBucketOwnershipControls\",",
      "\t\t\"s3:PutBucketPublicAccessBlock\",",
      "\t\t\"s3:AbortMultipartUpload\",",
      "\t\t\"s3:ListBucketMultipartUploads\",",
      "\t\t\"cloudfront:GetDistribution\"",
      "\t],",
      "\t\"Resource\": \"*\"",
      "}",
      "\t",
  };
  std::string t;
  for (const char* l : lines) t += std::string(l) + "\n";
  return t;
}

TEST(CliTest, DispatchAndOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{}, "Missing command\n", "", 1},
      {{""}, "Unknown command  \n", "", 1},
      {{"Init"}, "Unknown command  Init\n", "", 1},
      {{"DEPLOY"}, "Unknown command  DEPLOY\n", "", 1},
      {{"-V"}, "Unknown command  -V\n", "", 1},
      {{"--verbose", "init"}, "Unknown command  --verbose\n", "", 1},
      {{"-h", "init"}, HelpText(), "", 0},
      {{"-help"}, HelpText(), "", 0},
      {{"--help", "-x"}, HelpText(), "", 0},
      {{"version", "--anything"}, "Wexil 0.4.4\n", "", 0},
      {{"-v"}, "Wexil 0.4.4\n", "", 0},
      {{"-version"}, "Wexil 0.4.4\n", "", 0},
      {{"--version"}, "Wexil 0.4.4\n", "", 0},
      {{"init", "-h"}, "", kInitUsage, 2},
      {{"init", "--help"}, "", kInitUsage, 2},
      {{"init", "-name"}, "", std::string("flag needs an argument: -name\n") + kInitUsage, 2},
      {{"init", "-bogus"}, "", std::string("flag provided but not defined: -bogus\n") + kInitUsage,
       2},
      {{"deploy", "-h"}, "", kDeployUsage, 2},
      {{"deploy", "--h"}, "", kDeployUsage, 2},
      {{"deploy", "-silent=maybe"}, "",
       std::string("invalid boolean value \"maybe\" for -silent: parse error\n") + kDeployUsage, 2},
      {{"deploy", "---x"}, "", std::string("bad flag syntax: ---x\n") + kDeployUsage, 2},
      {{"deploy", "-=x"}, "", std::string("bad flag syntax: -=x\n") + kDeployUsage, 2},
      {{"deploy", "-verbose=1"}, "",
       std::string("flag provided but not defined: -verbose\n") + kDeployUsage, 2},
      {{"deploy", "-skip-setup", "-name", "x"}, "",
       std::string("flag provided but not defined: -name\n") + kDeployUsage, 2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "] ";
    RunResult r = RunWexil(c.args, {.cwd = dir.path()});
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_TRUE(fs::is_empty(dir.path())) << shown << ": nothing may be created";
  }
}

TEST(CliTest, DeployWithoutProjectFile) {
  TempDir dir;
  RunResult r = RunWexil({"deploy", "-skip-setup"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, "Deploying\nError reading wexil.yml open wexil.yml: No such file or directory\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  // -silent mutes progress but not the fatal message.
  r = RunWexil({"deploy", "-silent"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, "Error reading wexil.yml open wexil.yml: No such file or directory\n");
  EXPECT_EQ(r.status, 1);
  // "-silent false": the switch is on and "false" ends the parsing.
  r = RunWexil({"deploy", "-silent", "false"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, "Error reading wexil.yml open wexil.yml: No such file or directory\n");
  // "--" ends the options, so -silent after it is never read.
  r = RunWexil({"deploy", "--", "-silent"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, "Deploying\nError reading wexil.yml open wexil.yml: No such file or directory\n");
}

TEST(CliTest, DeployWithBadProjectFile) {
  struct Case {
    std::string yaml, out;
  } cases[] = {
      {"exclude: foo\n",
       "Deploying\nError parsing wexil.yml yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!str `foo` into []string\n"},
      {"domain: \"unclosed\n", ""},  // checked by prefix below
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("wexil.yml", c.yaml);
    RunResult r = RunWexil({"deploy"}, {.cwd = dir.path()});
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_EQ(r.out.rfind("Deploying\nError parsing wexil.yml yaml: line ", 0), 0u) << r.out;
    }
    EXPECT_EQ(r.status, 1);
  }
  TempDir dir;
  fs::create_directory(dir.path() / "wexil.yml");
  RunResult r = RunWexil({"deploy"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, "Deploying\nError reading wexil.yml read wexil.yml: Is a directory\n");
}

TEST(CliTest, DomainWithoutDotEndsBeforeAnyRequest) {
  TempDir dir;
  dir.Write("wexil.yml", "domain: localhost\nname: blog\nregion: us-west-1\n");
  // An endpoint nobody listens on: a request would fail with a connection error instead.
  RunResult r = RunWexil({"deploy"}, {.cwd = dir.path(),
                                      .env = {{"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\"localhost\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Checking"), std::string::npos) << r.out;
}

TEST(InitTest, CreatesProject) {
  TempDir dir;
  RunResult r = RunWexil({"init", "-domain", "www.example.com", "--name=blog"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out,
            "Initializing...done\n"
            "You'll need to edit wexil.yml to fill in contact details if you want to use wexil "
            "register domain names.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::string file = ReadFile(dir.path() / "blog" / "wexil.yml");
  const std::string head = "domain: \"www.example.com\"\nname: \"blog\"\nregion: \"us-west-1\"\n\n";
  EXPECT_EQ(file.substr(0, head.size()), head);
  EXPECT_NE(file.find("# https://docs.aws.amazon.com/Route53/latest/DeveloperGuide/"
                      "domain-register-values-specify.html\n# for details.\n"),
            std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((dir.path() / "blog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~0022 & 0777);
  ASSERT_EQ(stat((dir.path() / "blog" / "wexil.yml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "blog"), fs::directory_iterator()),
            1);

  // A second init with the same name is refused and leaves the first file alone.
  RunResult again = RunWexil({"init", "-name", "blog", "-domain", "other.com"}, {.cwd = dir.path()});
  EXPECT_EQ(again.out, "Initializing...mkdir blog: File exists\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(ReadFile(dir.path() / "blog" / "wexil.yml"), file);
}

// A closed output pipe (`wexil init ... | true`) never ends a run: the writes fail, are
// dropped, and the command does its work and ends with its own status.
TEST(CliTest, OutputToAPipeWhoseReaderHasGone) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool stdout_gone, stderr_gone;
    std::string out, err;
    int status;
    bool creates_project;  // site/wexil.yml for the domain x.com
  } cases[] = {
      {"init, standard output gone", {"init", "-name", "site", "-domain", "x.com"}, true, false,
       "", "", 0, true},
      {"init, both gone", {"init", "-name", "site", "-domain", "x.com"}, true, true, "", "", 0,
       true},
      {"init failing, standard output gone", {"init"}, true, false, "", "", 1, false},
      {"option error, standard error gone", {"init", "-bogus"}, false, true, "", "", 2, false},
      {"usage, standard error gone", {"deploy", "-h"}, false, true, "", "", 2, false},
      {"help, standard output gone", {"-h"}, true, false, "", "", 0, false},
      {"unknown command, standard output gone", {"nope"}, true, false, "", "", 1, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    RunOptions o;
    o.cwd = dir.path();
    o.stdout_reader_gone = c.stdout_gone;
    o.stderr_reader_gone = c.stderr_gone;
    RunResult r = RunWexil(c.args, o);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    if (c.creates_project) {
      EXPECT_EQ(ReadFile(dir.path() / "site" / "wexil.yml").rfind(
                    "domain: \"x.com\"\nname: \"site\"\nregion: \"us-west-1\"\n", 0),
                0u)
          << c.name;
    } else {
      EXPECT_TRUE(fs::is_empty(dir.path())) << c.name;
    }
  }
}

TEST(InitTest, MkdirFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"init"}, "Initializing...mkdir : No such file or directory\n"},
      {{"init", "-name", "missing/child"}, "Initializing...mkdir missing/child: No such file or directory\n"},
      {{"init", "site", "-name", "x"}, "Initializing...mkdir : No such file or directory\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    RunResult r = RunWexil(c.args, {.cwd = dir.path()});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(InitTest, UnwritableFilePanics) {
  TempDir dir;
  // A file-size limit of zero makes the write of wexil.yml fail after the directory was made
  // (the signal that the limit raises is ignored, so write() reports the error instead).
  RunResult r = wexil::testing::Run("/bin/sh", {"-c", "ulimit -f 0; trap '' XFSZ; exec \"$0\" init -name blog",
                                WEXIL_BINARY},
                    {.cwd = dir.path()});
  EXPECT_EQ(r.out, "Initializing...");
  EXPECT_EQ(r.err.rfind("panic: write blog/wexil.yml: File too large\n\ncall trace:\n", 0), 0u)
      << r.err;
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(fs::is_directory(dir.path() / "blog"));  // the empty directory stays
}

}  // namespace
}  // namespace wexil::testing
