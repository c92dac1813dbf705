#include "deploy.h"

#include "config.h"
#include "console.h"
#include "names.h"

namespace wexil {

void runDeploy(bool skipSetup, bool autoRegister) {
  logln("Deploying");
  configType config = getConfig();
  const std::string s3Bucket = bucketName(config.Name);
  const std::string s3Url = websiteEndpointHost(s3Bucket, config.Region);
  (void)s3Url;
  (void)skipSetup;
  (void)autoRegister;
  // The setup sequence, the upload and the invalidation are not wired in yet.
  fatal("deploy: publishing is not available in this build yet");
}

}  // namespace wexil
