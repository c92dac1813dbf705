// Publishing with the opt-in settings of wexil.yml's "publish" key: several files in flight at
// once, files whose object is already up to date left alone, objects whose file is gone deleted,
// and Cache-Control by path. The plain upload (no "publish" key) is s3Sync in s3.h; runDeploy
// comes here only when a setting asks.
#ifndef WEXIL_PUBLISH_H_
#define WEXIL_PUBLISH_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aws/client.h"
#include "config.h"
#include "status.h"

namespace re2 {
class RE2;
}

namespace wexil {

// Where a publishing run stands; handed to the progress sink after each file is settled.
struct publishProgress {
  size_t filesDone = 0;    // files uploaded or found unchanged so far
  size_t filesTotal = 0;   // files collected
  int64_t bytesDone = 0;   // bytes of the files uploaded so far
  int64_t bytesTotal = 0;  // bytes of the files collected
};
// Called on the uploading threads, one call at a time, in no particular file order.
using publishProgressSink = std::function<void(const publishProgress&)>;

struct publishResult {
  std::vector<std::string> uploaded;  // in walk order
  size_t unchanged = 0;
  std::vector<std::string> deleted;
  // False when skipUnchanged or deleteRemoved found nothing to do, so the cache stays valid.
  bool invalidate = true;
};

// An object as ListObjectsV2 lists it.
struct remoteObject {
  int64_t size = 0;
  std::string etag;  // without its quotes
};

// Every object of `bucket`, by key: ListObjectsV2 page after page until the list ends. Sets
// *pages to the number of requests made. Returns the failed page's error, or a text saying that
// a truncated page gave no continuation token.
Status listBucketObjects(aws::Client& client, const std::string& bucket,
                         std::map<std::string, remoteObject>* objects, int* pages = nullptr);

// Whether `etag` is one that S3 derives from the content alone: 32 hex digits (one PutObject),
// optionally followed by "-" and a part count (multipart). Others (SSE-KMS, SSE-C) are not.
bool isContentEtag(std::string_view etag);

// The ETag S3 gives the `size` bytes of `fd` when the uploader sends them: the lower-case hex MD5
// for at most `partSize` bytes (one PutObject), otherwise the MD5 of the parts' binary MD5s,
// "-" and the part count, with the parts cut as PartSizeFor(size, partSize, maxParts) cuts them.
Status uploadEtag(int fd, int64_t size, int64_t partSize, int64_t maxParts, std::string* etag);

// The Cache-Control rules of the settings, compiled once (the settings were checked when read).
class cacheControlRules {
 public:
  explicit cacheControlRules(const std::vector<cacheControlRuleType>& rules);
  ~cacheControlRules();
  // The value of the first rule whose pattern finds a match in `path`; "" when none does.
  std::string valueFor(std::string_view path) const;

 private:
  std::vector<std::pair<std::unique_ptr<re2::RE2>, std::string>> rules_;
};

// The body of one DeleteObjects request for `keys` (quiet: the answer lists only failures).
std::string deleteObjectsXml(const std::vector<std::string>& keys);

// The most keys that one DeleteObjects request may name.
inline constexpr size_t kMaxDeleteBatch = 1000;

// Publishes the site's files to `bucket` as s3Sync does, with `settings`: the run's lines are
// those of s3Sync (upload lines in walk order, each when its file's upload starts), plus
// "Deleting  KEY  from  BUCKET" lines and a summary line with skipUnchanged or deleteRemoved.
// Every failure ends the run; with several files in flight the first failure in walk order is
// the one reported, after the uploads in flight have ended. Deletions come after the uploads;
// more than settings.MaxDelete of them end the run before anything is uploaded or deleted.
publishResult publishSite(const std::string& region, const std::string& bucket,
                          const std::vector<std::string>& configuredExclude,
                          const publishType& settings, const publishProgressSink& progress = {});

}  // namespace wexil

#endif  // WEXIL_PUBLISH_H_
