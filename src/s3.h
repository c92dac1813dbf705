// S3: the website bucket, and the upload of the site's files.
#ifndef WEXIL_S3_H_
#define WEXIL_S3_H_

#include <string>
#include <vector>

namespace wexil {

// Finds or creates the bucket in `region` and makes sure it has a website configuration.
void ensureS3BucketExists(const std::string& bucketName, const std::string& region);

// Collects the site's files below the current directory that no pattern of `excludes` matches
// and uploads each to `bucket`, readable by everyone, with its content type. Returns the
// uploaded paths in upload order.
std::vector<std::string> s3Sync(const std::string& region, const std::string& bucket,
                                const std::vector<std::string>& excludes);

}  // namespace wexil

#endif  // WEXIL_S3_H_
