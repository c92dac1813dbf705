#include "s3.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "console.h"
#include "content_type.h"
#include "site_files.h"

namespace wexil {
namespace {

namespace xml = aws::xml;

const char kS3Namespace[] = "http://s3.amazonaws.com/doc/2006-03-01/";
const char kIndexDocument[] = "index.html";

Status asStatus(const aws::ServiceError& e) { return Status::Error(e.Text()); }

std::string websiteConfigurationXml() {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") +
         "<WebsiteConfiguration xmlns=\"" + kS3Namespace + "\"><IndexDocument><Suffix>" +
         kIndexDocument + "</Suffix></IndexDocument></WebsiteConfiguration>";
}

// Public object grants allowed (objects are published by their own read grant); public bucket
// policies blocked, since the tool never sets one.
std::string publicAccessBlockXml() {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") +
         "<PublicAccessBlockConfiguration xmlns=\"" + kS3Namespace + "\">" +
         "<BlockPublicAcls>false</BlockPublicAcls>" +
         "<IgnorePublicAcls>false</IgnorePublicAcls>" +
         "<BlockPublicPolicy>true</BlockPublicPolicy>" +
         "<RestrictPublicBuckets>true</RestrictPublicBuckets>" +
         "</PublicAccessBlockConfiguration>";
}

}  // namespace

std::unique_ptr<aws::Client> s3Service(const std::string& region) {
  auto setup = aws::NewClient(aws::Service::kS3, region);
  if (!setup.ok()) fatal(setup.error().Text());
  return std::move(setup).value();
}

std::unique_ptr<aws::Uploader> s3ManagerService(const std::string& region) {
  auto setup = aws::Uploader::New(region);
  if (!setup.ok()) fatal(setup.error().Text());
  return std::move(setup).value();
}

// ---- website bucket ---------------------------------------------------------------------------

void ensureS3BucketExists(const std::string& s3BucketName, const std::string& region) {
  logf("Checking bucket %v...", s3BucketName);
  if (bucketExists(s3BucketName, region)) {
    log(" bucket already exists.");
  } else {
    log(" bucket doesn't exist; creating it now...");
    createBucket(s3BucketName, region);
  }
  logln(" done");
  ensureBucketIsWebsite(s3BucketName, region);
}

bool bucketExists(const std::string& bucketName, const std::string& region) {
  auto client = s3Service(region);
  aws::Request req;
  req.operation = "HeadBucket";
  req.members = {{"Bucket", bucketName}};
  auto out = client->Call(req);
  if (out.ok()) return true;
  if (out.error().code == "NotFound") return false;
  dieOnError(asStatus(out.error()), "Error HEADing bucket");
  return false;
}

std::string createBucketConfigurationXml(const std::string& region) {
  if (region == "us-east-1") return "";
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") +
         "<CreateBucketConfiguration xmlns=\"" + kS3Namespace + "\"><LocationConstraint>" +
         xml::Escape(region) + "</LocationConstraint></CreateBucketConfiguration>";
}

void createBucket(const std::string& bucketName, const std::string& region) {
  auto client = s3Service(region);
  aws::Request req;
  req.operation = "CreateBucket";
  req.members = {{"Bucket", bucketName}, {"ObjectOwnership", kBucketObjectOwnership}};
  req.body = aws::Body::FromString(createBucketConfigurationXml(region));
  auto out = client->Call(req);
  if (!out.ok()) dieOnError(asStatus(out.error()), "Failed to create bucket");

  aws::Request block;
  block.operation = "PutPublicAccessBlock";
  block.members = {{"Bucket", bucketName}};
  block.body = aws::Body::FromString(publicAccessBlockXml());
  auto blocked = client->Call(block);
  if (blocked.ok()) return;
  // Left as it is, the new bucket would keep S3's default block, which refuses the public read
  // grant of every upload; later runs find the bucket, never change an existing one, and would
  // fail at the first upload. The bucket is this run's own and still empty, so it is deleted
  // and the next run creates it afresh. The help text does not ask for s3:DeleteBucket (a
  // policy that grants it on every bucket is more than a publishing tool should hold); without
  // it the user is told what is left to do.
  aws::Request del;
  del.operation = "DeleteBucket";
  del.members = {{"Bucket", bucketName}};
  const std::string message = "Failed to set bucket public access block";
  if (client->Call(del).ok()) dieOnError(asStatus(blocked.error()), message);
  fatal(internal::JoinLogln({message, asStatus(blocked.error())}) + "\nThe new bucket " +
        bucketName + " could not be deleted again: delete it, or let its public access block " +
        "allow public ACLs, before the next deploy.");
}

void ensureBucketIsWebsite(const std::string& bucketName, const std::string& region) {
  auto client = s3Service(region);
  aws::Request get;
  get.operation = "GetBucketWebsite";
  get.members = {{"Bucket", bucketName}};
  auto out = client->Call(get);
  if (out.ok()) {
    logln("Bucket correctly configured for website");
    return;
  }
  if (out.error().code != "NoSuchWebsiteConfiguration") {
    dieOnError(asStatus(out.error()), "Failed to get bucket website config");
  }
  log("Making S3 bucket website...");
  aws::Request put;
  put.operation = "PutBucketWebsite";
  put.members = {{"Bucket", bucketName}};
  put.body = aws::Body::FromString(websiteConfigurationXml());
  auto done = client->Call(put);
  if (!done.ok()) dieOnError(asStatus(done.error()), "Failed to update s3 bucket website config");
  logln(" done");
}

// ---- upload -----------------------------------------------------------------------------------

Status checkObjectKey(const std::string& key) {
  if (key.size() > kMaxObjectKeyBytes) {
    return Status::Error("KeyTooLongError: the key has " + std::to_string(key.size()) +
                         " bytes; S3 keys hold at most " + std::to_string(kMaxObjectKeyBytes));
  }
  if (!IsValidUtf8(key)) return Status::Error("the key is not valid UTF-8, as S3 keys must be");
  return Status::OK();
}

Status openForUpload(const std::string& path, int* fd, std::string* contentType,
                     std::string* message) {
  *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (*fd < 0) {
    *message = "Failed to open file";
    return Status::Error("open " + path + ": " + std::strerror(errno));
  }
  Status detected = DetectContentType(path, *fd, contentType);
  if (!detected.ok()) {
    ::close(*fd);
    *fd = -1;
    *message = std::string(kSniffReadFailedMessage) + path;
  }
  return detected;
}

aws::UploadInput uploadInput(const std::string& bucket, const std::string& path, int fd,
                             const std::string& contentType) {
  aws::UploadInput in;
  in.bucket = bucket;
  in.key = path;
  in.fd = fd;
  in.content_type = contentType;
  in.grant_read = kPublicReadGrant;
  return in;
}

std::vector<std::string> s3Sync(const std::string& region, const std::string& bucket,
                                const std::vector<std::string>& configuredExclude) {
  std::unique_ptr<aws::Uploader> uploader = s3ManagerService(region);

  std::vector<std::string> fileList;
  Status collected = CollectSiteFiles(configuredExclude, &fileList,
                                      [](const std::string& line) { log(line); });
  dieOnError(collected, kInvalidExcludeRegexMessage);

  // The progress line (on a terminal only) counts bytes, so it measures the files up front.
  std::vector<int64_t> sizes;
  if (progressEnabled()) {
    int64_t total = 0;
    for (const std::string& path : fileList) {
      struct stat st;
      sizes.push_back(::stat(path.c_str(), &st) == 0 ? st.st_size : 0);
      total += sizes.back();
    }
    progressStartUpload(static_cast<int64_t>(fileList.size()), total);
  }

  for (size_t i = 0; i < fileList.size(); ++i) {
    const std::string& path = fileList[i];
    int fd = -1;
    std::string contentType, message;
    Status opened = openForUpload(path, &fd, &contentType, &message);
    dieOnError(opened, message);

    logln("Uploading ", path, " to ", bucket);
    // S3 refuses a key that is not UTF-8 or longer than 1024 bytes (and some S3 look-alikes
    // store a mangled one instead): such a file ends the run here, before anything is sent.
    dieOnError(checkObjectKey(path), "Failed to upload file");

    auto out = uploader->Upload(uploadInput(bucket, path, fd, contentType));
    ::close(fd);
    if (!out.ok()) dieOnError(asStatus(out.error()), "Failed to upload file");
    if (!sizes.empty()) progressAdvance(1, sizes[i]);
  }
  progressEnd();
  return fileList;
}

}  // namespace wexil
