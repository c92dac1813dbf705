#include "s3.h"

#include "console.h"

namespace wexil {

// First version so that the binary links; the bucket and upload steps follow.
void ensureS3BucketExists(const std::string& bucketName, const std::string& region) {
  (void)bucketName;
  (void)region;
  fatal("ensureS3BucketExists: not implemented yet");
}

std::vector<std::string> s3Sync(const std::string& region, const std::string& bucket,
                                const std::vector<std::string>& excludes) {
  (void)region;
  (void)bucket;
  (void)excludes;
  fatal("s3Sync: not implemented yet");
}

}  // namespace wexil
