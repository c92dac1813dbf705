// The S3 managed uploader: one PutObject for a body of at most the part size, a multipart upload
// above it with up to `concurrency` parts in flight on worker threads of its own. Upload() may be
// called from several threads at once: the calls share one pool of kept-alive connections, and
// the parts of all files in flight share one budget of `concurrency` parts. The file is
// read in place (pread of each part's range, streamed), never loaded whole: memory stays bounded
// by the parts in flight, whatever the file's size. A multipart upload that fails is aborted.
//
//   auto setup = aws::Uploader::New("eu-west-1");
//   if (!setup.ok()) { ... setup.error().Text() ... }
//   std::unique_ptr<aws::Uploader> up = std::move(setup).value();
//   aws::UploadInput in;
//   in.bucket = "blog-bucket"; in.key = "css/site.css";
//   in.fd = fileno(f);                     // or in.path = "..." (opened and closed by Upload)
//   in.content_type = "text/css";
//   in.grant_read = "uri=http://acs.amazonaws.com/groups/global/AllUsers";
//   aws::Outcome<aws::UploadResult> r = up->Upload(in);
//   if (!r.ok()) ... r.error().Text() ...
#ifndef WEXIL_AWS_UPLOADER_H_
#define WEXIL_AWS_UPLOADER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aws/client.h"
#include "aws/error.h"

namespace wexil::aws {

inline constexpr int64_t kDefaultPartSize = 5 * 1024 * 1024;  // 5,242,880 bytes
inline constexpr int kDefaultUploadConcurrency = 5;
inline constexpr int64_t kMaxUploadParts = 10000;

struct UploaderOptions {
  int64_t part_size = kDefaultPartSize;
  int concurrency = kDefaultUploadConcurrency;
  int64_t max_parts = kMaxUploadParts;
  // Test seam: called before each UploadPart is sent; a returned error fails that part as if
  // S3 had answered with it.
  std::function<std::optional<ServiceError>(int part_number)> part_hook;
};

struct UploadInput {
  std::string bucket;
  std::string key;
  int fd = -1;            // an open file, read from its first byte to its end (borrowed)
  std::string path;       // used when fd < 0: opened for the upload and closed after it
  std::string content_type;  // Content-Type; "" for none
  std::string grant_read;    // x-amz-grant-read; "" for none
  std::string acl;           // x-amz-acl canned ACL; "" for none
  std::string cache_control; // Cache-Control; "" for none
};

struct UploadResult {
  std::string location;   // URL of the object (multipart uploads only; S3 names it)
  std::string upload_id;  // "" for a single PutObject
  std::string etag;
  int64_t parts = 0;      // 0 for a single PutObject
};

// The part size for a body of `size` bytes: `part_size`, unless the body would then need
// `max_parts` parts or more, in which case size / max_parts + 1.
int64_t PartSizeFor(int64_t size, int64_t part_size, int64_t max_parts);

class Uploader {
 public:
  // A new uploader with a new S3 client for `region`; "S3Manager" is appended to the client's
  // User-Agent. Fails as NewClient does.
  static Outcome<std::unique_ptr<Uploader>> New(std::string region, UploaderOptions options = {});
  ~Uploader();

  // Uploads one file and returns when the upload has completed or failed. A failed multipart
  // upload is aborted and yields code "MultipartUpload", message "upload multipart failed",
  // whose text form is "MultipartUpload: upload multipart failed\n\tupload id: ID\ncaused by:
  // CAUSE" (the upload id line stands where a service error has its status line).
  Outcome<UploadResult> Upload(const UploadInput& input);

  const UploaderOptions& options() const { return options_; }

 private:
  class Lease;
  Uploader(std::unique_ptr<Client> client, UploaderOptions options);
  // A client of the pool (a fork of the first when none is idle), for one request at a time.
  std::unique_ptr<Client> TakeClient();
  void GiveClient(std::unique_ptr<Client> client);
  void AcquirePartSlot();
  void ReleasePartSlot();

  UploaderOptions options_;
  std::mutex mu_;
  // Idle clients, each with its own kept-alive connection, lent out one request at a time and
  // kept for the uploader's lifetime; the last one returned is lent first.
  std::vector<std::unique_ptr<Client>> idle_;
  std::unique_ptr<Client> template_;  // forked when no client is idle
  std::condition_variable slot_freed_;
  int parts_in_flight_ = 0;  // across every Upload() in progress, at most options_.concurrency
};

// Multipart uploads in flight, so that an interrupt can abort them. The uploader registers each
// upload from CreateMultipartUpload until it completes or is aborted.
struct InFlightUpload {
  std::string bucket, key, upload_id;
};
std::vector<InFlightUpload> InFlightUploads();
// Aborts every registered upload (one AbortMultipartUpload each, through `client`). Sends HTTP
// requests, so call it from a normal thread (e.g. one that waits for SIGINT/SIGTERM with
// sigwait), never from inside a signal handler. Returns the number aborted.
int AbortInFlightUploads(Client& client);
// Before an interrupt aborts the registered uploads: refuses every multipart upload that has not
// started yet (its Upload() fails with code "RequestCanceled"), then waits up to `limit` for the
// CreateMultipartUpload calls in flight to be answered, so that the uploads they start are
// registered too (and abortable). Returns the uploads then registered. No way back.
std::vector<InFlightUpload> CloseUploadsForInterrupt(std::chrono::milliseconds limit);

}  // namespace wexil::aws

#endif  // WEXIL_AWS_UPLOADER_H_
