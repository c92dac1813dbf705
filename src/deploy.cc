#include "deploy.h"

#include "cloudfront.h"
#include "config.h"
#include "console.h"
#include "names.h"
#include "process_guard.h"
#include "publish.h"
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
  if (config.Publish.IsDefault()) {
    const std::vector<std::string> uploaded = s3Sync(config.Region, s3Bucket, config.Exclude);
    invalidateCloudfront(s3Url, uploaded);
  } else {
    // On a terminal, the uploads in flight show in the progress line.
    publishProgressSink progress;
    if (progressEnabled()) {
      progress = [shown = publishProgress{}](const publishProgress& now) mutable {
        if (shown.filesTotal == 0) {
          progressStartUpload(static_cast<int64_t>(now.filesTotal), now.bytesTotal);
        }
        progressAdvance(static_cast<int64_t>(now.filesDone - shown.filesDone),
                        now.bytesDone - shown.bytesDone);
        shown = now;
      };
    }
    const publishResult published =
        publishSite(config.Region, s3Bucket, config.Exclude, config.Publish, progress);
    progressEnd();
    if (published.invalidate) {
      invalidateCloudfront(s3Url, published.uploaded);
    } else {
      logln("Nothing uploaded or deleted: cache invalidation skipped");
    }
  }
  logf("Deployed to https://%v", config.Domain);
}

}  // namespace wexil
