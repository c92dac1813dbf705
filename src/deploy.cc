#include "deploy.h"

#include "cloudfront.h"
#include "config.h"
#include "console.h"
#include "names.h"
#include "process_guard.h"
#include "s3.h"
#include "setup.h"

namespace wexil {

void runDeploy(bool skipSetup, bool autoRegister) {
  logln("Deploying");
  const configType config = getConfig();
  // The region decides where every request goes; one that cannot hold a site ends the run here.
  if (Status s = checkRegion(config.Region); !s.ok()) fatal(s.message());
  abortUploadsOnInterrupt(config.Region);
  const std::string s3Bucket = bucketName(config.Name);
  const std::string s3Url = websiteEndpointHost(s3Bucket, config.Region);
  if (!skipSetup) runSetupSequence(config, autoRegister, s3Bucket, s3Url);
  const std::vector<std::string> uploaded = s3Sync(config.Region, s3Bucket, config.Exclude);
  invalidateCloudfront(s3Url, uploaded);
  logf("Deployed to https://%v", config.Domain);
}

}  // namespace wexil
