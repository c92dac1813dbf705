// S3: the website bucket, and the upload of the site's files.
#ifndef WEXIL_S3_H_
#define WEXIL_S3_H_

#include <memory>
#include <string>
#include <vector>

#include "aws/client.h"
#include "aws/uploader.h"
#include "status.h"

namespace wexil {

// The read grant that every uploaded object carries: everyone may read it.
inline constexpr char kPublicReadGrant[] = "uri=http://acs.amazonaws.com/groups/global/AllUsers";

// The object ownership that a created bucket gets, so that per-object grants are honoured (S3's
// default for new buckets, "BucketOwnerEnforced", refuses every ACL).
inline constexpr char kBucketObjectOwnership[] = "ObjectWriter";

// A new S3 client for `region`. A client that cannot be set up ends the process.
std::unique_ptr<aws::Client> s3Service(const std::string& region);

// A new managed uploader (on a new S3 client) for `region`, with the standard settings. An
// uploader that cannot be set up ends the process.
std::unique_ptr<aws::Uploader> s3ManagerService(const std::string& region);

// Finds or creates the bucket in `region` and makes sure it has a website configuration.
void ensureS3BucketExists(const std::string& s3BucketName, const std::string& region);

// True when HeadBucket succeeds, false when S3 answers "NotFound"; any other failure ends the
// run with "Error HEADing bucket".
bool bucketExists(const std::string& bucketName, const std::string& region);

// Creates the bucket in `region` (no location constraint for "us-east-1") with object
// ownership kBucketObjectOwnership, then sets its public access block so that public object
// grants are allowed and public bucket policies stay blocked. A failure ends the run.
void createBucket(const std::string& bucketName, const std::string& region);

// Gives the bucket a website configuration with the index document "index.html" unless it has
// one already (of any kind, which is left unchanged). A failure ends the run.
void ensureBucketIsWebsite(const std::string& bucketName, const std::string& region);

// The body of the CreateBucket request for `region`; "" for "us-east-1", which takes none.
std::string createBucketConfigurationXml(const std::string& region);

// The longest object key S3 accepts, in bytes.
inline constexpr size_t kMaxObjectKeyBytes = 1024;

// OK when `key` can name an S3 object: valid UTF-8 of at most kMaxObjectKeyBytes bytes.
Status checkObjectKey(const std::string& key);

// Opens the site file `path` and chooses its content type. On failure returns the error and
// sets *message to what the run prints before it ("Failed to open file", or the sniffing
// read's message and the path); nothing is left open then. Otherwise *fd is open for reading.
Status openForUpload(const std::string& path, int* fd, std::string* contentType,
                     std::string* message);

// The upload request of one site file: key `path`, readable by everyone.
aws::UploadInput uploadInput(const std::string& bucket, const std::string& path, int fd,
                             const std::string& contentType);

// Collects the site's files below the current directory that no pattern of `configuredExclude`
// matches and uploads each to `bucket`, readable by everyone, with its content type. Returns
// the uploaded paths in upload order. Every failure ends the run.
std::vector<std::string> s3Sync(const std::string& region, const std::string& bucket,
                                const std::vector<std::string>& configuredExclude);

}  // namespace wexil

#endif  // WEXIL_S3_H_
