#include "s3.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <openssl/evp.h>

#include "aws/endpoints.h"
#include "aws/operations.h"
#include "aws/shared_config.h"
#include "aws/sigv4.h"
#include "console.h"
#include "content_type.h"
#include "env.h"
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

std::string base64Md5(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, md, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// PutPublicAccessBlock sent over the client layer's parts (endpoint, credentials chain, SigV4,
// transport), for as long as the client's operation table lacks the operation. One attempt, no
// retries.
aws::Outcome<aws::Nothing> sendPutPublicAccessBlockDirect(const std::string& bucket,
                                                          const std::string& region,
                                                          const std::string& body) {
  aws::Outcome<aws::SharedConfig> cfg = aws::LoadSharedConfig();
  if (!cfg.ok()) return cfg.error();
  const aws::Profile profile = cfg.value().SelectedProfile();
  aws::Outcome<aws::Endpoint> ep = aws::ResolveEndpoint(
      aws::Service::kS3, region, aws::CustomEndpointUrl(aws::Service::kS3, profile));
  if (!ep.ok()) return ep.error();
  aws::Outcome<aws::ProvidedCredentials> creds =
      aws::DefaultCredentialsChain(profile)->Retrieve();
  if (!creds.ok()) return creds.error();

  const aws::S3Address addr = aws::AddressS3(ep.value(), bucket, "");
  const aws::Body payload = aws::Body::FromString(body);
  aws::HttpRequest http;
  http.method = "PUT";
  http.url = ep.value().scheme + "://" + addr.host + addr.path + "?publicAccessBlock";
  http.headers = {{"Host", addr.host},
                  {"Content-Type", "application/xml"},
                  {"Content-MD5", base64Md5(body)}};
  http.body = &payload;
  aws::SigningParams params;
  params.service = aws::SigningName(aws::Service::kS3);
  params.region = ep.value().signing_region;
  params.s3 = true;
  params.time = GetEnv()->Now();
  std::string sign_error;
  if (!aws::SignV4(http, creds.value().credentials, params, &sign_error)) {
    return aws::ServiceError::Local("RequestError", "failed to sign request", sign_error);
  }
  aws::TransportOptions topts;
  const char* bundle = std::getenv("AWS_CA_BUNDLE");
  topts.ca_bundle = bundle && *bundle ? bundle : aws::ExpandHome(profile.Get("ca_bundle"));
  aws::Transport transport(topts);
  aws::HttpResponse resp;
  aws::TransportError terr;
  if (!transport.Send(http, &resp, &terr)) {
    return aws::ServiceError::Local("RequestError", "send request failed", terr.message);
  }
  if (resp.status >= 300) {
    return aws::ErrorFromAnswer(aws::ErrorStyle::kS3, resp.status, resp.headers, resp.body,
                                region);
  }
  return aws::Nothing{};
}

aws::Outcome<aws::Nothing> putPublicAccessBlock(aws::Client& client, const std::string& bucket,
                                                const std::string& region) {
  const std::string body = publicAccessBlockXml();
  if (!aws::FindOperation(aws::Service::kS3, "PutPublicAccessBlock")) {
    return sendPutPublicAccessBlockDirect(bucket, region, body);
  }
  aws::Request req;
  req.operation = "PutPublicAccessBlock";
  req.members = {{"Bucket", bucket}};
  req.body = aws::Body::FromString(body);
  auto out = client.Call(req);
  if (!out.ok()) return out.error();
  return aws::Nothing{};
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
  req.members = {{"Bucket", bucketName}};
  req.body = aws::Body::FromString(createBucketConfigurationXml(region));
  // The client's CreateBucket has no ObjectOwnership member; the header is sent (and signed)
  // as given.
  req.extra_headers = {{"x-amz-object-ownership", kBucketObjectOwnership}};
  auto out = client->Call(req);
  if (!out.ok()) dieOnError(asStatus(out.error()), "Failed to create bucket");
  auto block = putPublicAccessBlock(*client, bucketName, region);
  if (!block.ok()) dieOnError(asStatus(block.error()), "Failed to set bucket public access block");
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

std::vector<std::string> s3Sync(const std::string& region, const std::string& bucket,
                                const std::vector<std::string>& configuredExclude) {
  std::unique_ptr<aws::Uploader> uploader = s3ManagerService(region);

  std::vector<std::string> fileList;
  Status collected = CollectSiteFiles(configuredExclude, &fileList,
                                      [](const std::string& line) { log(line); });
  dieOnError(collected, kInvalidExcludeRegexMessage);

  for (const std::string& path : fileList) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      dieOnError(Status::Error("open " + path + ": " + std::strerror(errno)),
                 "Failed to open file");
    }
    std::string contentType;
    Status detected = DetectContentType(path, fd, &contentType);
    dieOnError(detected, std::string(kSniffReadFailedMessage) + path);

    logln("Uploading ", path, " to ", bucket);

    aws::UploadInput in;
    in.bucket = bucket;
    in.key = path;
    in.fd = fd;
    in.content_type = contentType;
    in.grant_read = kPublicReadGrant;
    auto out = uploader->Upload(in);
    ::close(fd);
    if (!out.ok()) dieOnError(asStatus(out.error()), "Failed to upload file");
  }
  return fileList;
}

}  // namespace wexil
