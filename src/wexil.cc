// The entry point: command words, help, version, option sets, dispatch.
#include <string>
#include <vector>

#include "console.h"
#include "deploy.h"
#include "flags.h"
#include "init.h"
#include "process_guard.h"

namespace wexil {
namespace {

// Set by the build from the project's version (CMakeLists.txt).
const char kVersion[] = WEXIL_VERSION;

// The IAM actions that a deploy needs, in the order the help text lists them.
const char* const kPermissions[] = {
    "route53:CreateHostedZone",
    "s3:GetBucketWebsite",
    "route53:ListHostedZones",
    "cloudfront:GetInvalidation",
    "route53:ChangeResourceRecordSets",
    "s3:CreateBucket",
    "s3:ListBucket",
    "cloudfront:CreateDistribution",
    "route53domains:GetDomainDetail",
    "s3:GetBucketAcl",
    "cloudfront:CreateInvalidation",
    "route53domains:GetOperationDetail",
    "s3:PutObject",
    "s3:GetObject",
    "route53domains:CheckDomainAvailability",
    "s3:PutBucketWebsite",
    "acm:DescribeCertificate",
    "acm:RequestCertificate",
    "route53domains:RegisterDomain",
    "cloudfront:ListDistributions",
    "route53:ListResourceRecordSets",
    "s3:PutBucketAcl",
    "acm:ListCertificates",
    "s3:PutObjectAcl",
    // Buckets that the tool creates get object ownership and a public access block, so that
    // the per-object public read grant is honoured.
    "s3:PutBucketOwnershipControls",
    "s3:PutBucketPublicAccessBlock",
    // A multipart upload that fails is aborted; one whose start S3 carried out but whose
    // answer was lost is found by listing the key's uploads, then aborted.
    "s3:AbortMultipartUpload",
    "s3:ListBucketMultipartUploads",
    // The wait for a new distribution polls it until CloudFront reports it deployed.
    "cloudfront:GetDistribution",
};

std::string helpText() {
  std::string t =
      "\n"
      "A tool for generating and updating flat-file sites on AWS.  Registers domain names,\n"
      "creates TLS certificates, makes S3 buckets, configures cloudfront distributions and\n"
      "syncs files.\n"
      "\n"
      "Available commands:\n"
      "\tinit\t\t# Generates a new wexil.yml file\n"
      "\tdeploy\t\t# Sets up infrastructure + syncs files to it\n"
      "\tversion\t\t# Print version\n"
      "\t\n"
      "Use \"wexil <command> -h\" for more information.\n"
      "\n"
      "Wexil requires an AWS IAM user with appropriate permissions.  You can set this user\n"
      "using one of these two patterns:\n"
      "\n"
      "\t$ AWS_PROFILE=some_profile wexil deploy -args\n"
      "\t$ AWS_ACCESS_KEY_ID=some_id AWS_SECRET_ACCESS_KEY=some_key wexil deploy -args\n"
      "\n"
      "AWS_PROFILE names a profile set up in an ~/.aws/credentials file as described here:\n"
      "\n"
      "\thttps://docs.aws.amazon.com/cli/latest/userguide/cli-configure-files.html\n"
      "\n"
      "Either way, the IAM user you connect should have the following permissions:\n"
      "\n"
      "{\n"
      "\t\"Effect\": \"Allow\",\n"
      "\t\"Action\": [\n";
  const size_t n = sizeof kPermissions / sizeof kPermissions[0];
  for (size_t i = 0; i < n; ++i) {
    t += std::string("\t\t\"") + kPermissions[i] + "\"" + (i + 1 < n ? "," : "") + "\n";
  }
  t +=
      "\t],\n"
      "\t\"Resource\": \"*\"\n"
      "}\n"
      "\t\n";
  return t;
}

void printVersion() { printOut(std::string("Wexil ") + kVersion + "\n"); }

// Parses `args` with `set`; a parse error or a help request ends the process with status 2
// after writing the message (if any) and the usage listing to standard error.
void parseOrExit(FlagSet& set, const std::vector<std::string>& args) {
  switch (set.Parse(args)) {
    case FlagSet::Outcome::kOk:
      return;
    case FlagSet::Outcome::kError:
      internal::WriteErr(set.error() + "\n" + set.Usage());
      exitWith(2);
    case FlagSet::Outcome::kHelp:
      internal::WriteErr(set.Usage());
      exitWith(2);
  }
}

int Main(int argc, char** argv) {
  disableCoreDumps();
  ignoreBrokenPipes();
  FlagSet initCmd("init");
  std::string domain, name, region;
  initCmd.String(&domain, "domain", "", "The domain this site will live at");
  initCmd.String(&name, "name", "", "The name of this project");
  initCmd.String(&region, "region", "us-west-1",
                 "The aws region this project's resources will live in (eg us-west-1)");

  FlagSet deployCmd("deploy");
  bool skipSetup = false, autoRegister = false, silent = false;
  deployCmd.Bool(&skipSetup, "skip-setup", false,
                 "Assume the infrastructure is all set up and just do the file upload + cache "
                 "invalidations.");
  deployCmd.Bool(&autoRegister, "auto-register", false,
                 "Register the domain name without prompting if necessary and available");
  deployCmd.Bool(&silent, "silent", false,
                 "Limits stdout to errors and user-input prompts.  Run with -auto-register or use "
                 "an existing domain name to avoid a registration prompt");

  if (argc < 2) fatal("Missing command");
  const std::string command = argv[1];
  const std::vector<std::string> rest(argv + 2, argv + argc);
  if (command == "-h" || command == "-help" || command == "--help") {
    printOut(helpText());
    return 0;
  }
  if (command == "-v" || command == "-version" || command == "--version" ||
      command == "version") {
    printVersion();
    return 0;
  }
  if (command == "init") {
    parseOrExit(initCmd, rest);
  } else if (command == "deploy") {
    parseOrExit(deployCmd, rest);
  } else {
    fatal("Unknown command  " + command);
  }

  logLevel = 1;
  if (initCmd.parsed()) {
    runInit(domain, name, region);
  } else if (deployCmd.parsed()) {
    if (silent) logLevel = 0;
    runDeploy(skipSetup, autoRegister);
  }
  return 0;
}

}  // namespace
}  // namespace wexil

int main(int argc, char** argv) { return wexil::Main(argc, argv); }
