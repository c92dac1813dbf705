#include "publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include <openssl/evp.h>
#include <re2/re2.h>

#include "aws/uploader.h"
#include "console.h"
#include "s3.h"
#include "site_files.h"

namespace wexil {
namespace {

const char kHex[] = "0123456789abcdef";

std::string hexOf(const unsigned char* d, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// MD5 of `length` bytes of `fd` from `offset`, read with pread (binary digest in *md).
Status md5OfRange(int fd, int64_t offset, int64_t length, unsigned char md[EVP_MAX_MD_SIZE]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<char> buf(1 << 20);
  while (length > 0) {
    const ssize_t n = ::pread(fd, buf.data(), std::min<int64_t>(length, buf.size()), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      EVP_MD_CTX_free(ctx);
      return Status::Error(n < 0 ? std::string("read: ") + std::strerror(errno)
                                 : std::string("read: file shrank while hashed"));
    }
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    offset += n;
    length -= n;
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return Status::OK();
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One failure of the run, reported once every upload in flight has ended.
struct fileFailure {
  size_t index;  // position of the file in walk order
  std::string message;
  Status error;
};

// The uploads of one run: a dispatcher (the caller's thread) hands files over in walk order, up
// to `parallel` of them in flight on worker threads, and stops handing out at the first failure.
class parallelUploads {
 public:
  parallelUploads(aws::Uploader* uploader, int parallel, size_t filesTotal, int64_t bytesTotal,
                  const publishProgressSink& progress)
      : uploader_(uploader), progress_(progress) {
    state_.filesTotal = filesTotal;
    state_.bytesTotal = bytesTotal;
    capacity_ = static_cast<size_t>(parallel);
    for (int i = 0; i < parallel; ++i) workers_.emplace_back([this] { work(); });
  }

  // Waits until a worker is free; false when a failure has ended the run's uploads.
  bool waitForSlot() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return failure_ || inFlight_ < capacity_; });
    return !failure_;
  }

  void start(size_t index, aws::UploadInput in, int64_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    ++inFlight_;
    queue_.push_back({index, std::move(in), size});
    changed_.notify_all();
  }

  void fail(fileFailure f) {
    std::lock_guard<std::mutex> lock(mu_);
    record(std::move(f));
    changed_.notify_all();
  }

  // A file settled without an upload (found unchanged).
  void settled() {
    std::lock_guard<std::mutex> lock(mu_);
    ++state_.filesDone;
    if (progress_) progress_(state_);
  }

  // Waits for every upload handed out and ends the workers; returns the first failure in walk
  // order, if any.
  std::optional<fileFailure> finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      changed_.notify_all();
    }
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    return failure_;
  }

  ~parallelUploads() {
    if (!workers_.empty()) finish();
  }

 private:
  struct job {
    size_t index;
    aws::UploadInput in;
    int64_t size;
  };

  void record(fileFailure f) {
    if (!failure_ || f.index < failure_->index) failure_ = std::move(f);
  }

  void work() {
    for (;;) {
      job j;
      {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        j = std::move(queue_.front());
        queue_.pop_front();
      }
      auto out = uploader_->Upload(j.in);
      ::close(j.in.fd);
      std::lock_guard<std::mutex> lock(mu_);
      --inFlight_;
      if (out.ok()) {
        ++state_.filesDone;
        state_.bytesDone += j.size;
        if (progress_) progress_(state_);
      } else {
        record({j.index, "Failed to upload file", Status::Error(out.error().Text())});
      }
      changed_.notify_all();
    }
  }

  aws::Uploader* uploader_;
  const publishProgressSink& progress_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<job> queue_;
  size_t capacity_ = 1;
  size_t inFlight_ = 0;
  bool closed_ = false;
  std::optional<fileFailure> failure_;
  publishProgress state_;
  std::vector<std::thread> workers_;
};

// Whether the file at `path` has the size and content of `object`, as the uploader would send
// it. Any failure to read the file counts as changed (its upload then reports the failure).
bool isUnchanged(const std::string& path, const remoteObject& object, const aws::Uploader& up) {
  if (!isContentEtag(object.etag)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool same = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == object.size) {
    std::string etag;
    same = uploadEtag(fd, st.st_size, up.options().part_size, up.options().max_parts, &etag)
               .ok() &&
           etag == lowered(object.etag);
  }
  ::close(fd);
  return same;
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

void deleteObjects(const std::string& region, const std::string& bucket,
                   const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  auto client = s3Service(region);
  for (size_t at = 0; at < keys.size(); at += kMaxDeleteBatch) {
    const std::vector<std::string> batch(
        keys.begin() + at, keys.begin() + std::min(keys.size(), at + kMaxDeleteBatch));
    for (const std::string& key : batch) logln("Deleting ", key, " from ", bucket);
    aws::Request req;
    req.operation = "DeleteObjects";
    req.members = {{"Bucket", bucket}};
    req.body = aws::Body::FromString(deleteObjectsXml(batch));
    auto out = client->Call(req);
    if (!out.ok()) dieOnError(Status::Error(out.error().Text()), "Failed to delete objects");
    // A request that succeeds may still have failed for single keys.
    for (pugi::xml_node e : aws::xml::Children(out.value().Root(), "Error")) {
      dieOnError(Status::Error(aws::xml::TextOr(e, "Key") + ": " + aws::xml::TextOr(e, "Code") +
                               ": " + aws::xml::TextOr(e, "Message")),
                 "Failed to delete objects");
    }
  }
}

}  // namespace

Status listBucketObjects(aws::Client& client, const std::string& bucket,
                         std::map<std::string, remoteObject>* objects, int* pages) {
  objects->clear();
  if (pages) *pages = 0;
  std::string token;
  for (;;) {
    aws::Request req;
    req.operation = "ListObjectsV2";
    req.members = {{"Bucket", bucket}};
    if (!token.empty()) req.members["ContinuationToken"] = token;
    auto out = client.Call(req);
    if (pages) ++*pages;
    if (!out.ok()) return Status::Error(out.error().Text());
    const pugi::xml_node root = out.value().Root();
    if (!root) return Status::Error("ListObjectsV2 answered without a list");
    for (pugi::xml_node c : aws::xml::Children(root, "Contents")) {
      remoteObject o;
      o.etag = aws::xml::TextOr(c, "ETag");
      if (o.etag.size() >= 2 && o.etag.front() == '"' && o.etag.back() == '"') {
        o.etag = o.etag.substr(1, o.etag.size() - 2);
      }
      o.size = std::strtoll(aws::xml::TextOr(c, "Size").c_str(), nullptr, 10);
      (*objects)[aws::xml::TextOr(c, "Key")] = std::move(o);
    }
    if (aws::xml::TextOr(root, "IsTruncated") != "true") return Status::OK();
    const std::string next = aws::xml::TextOr(root, "NextContinuationToken");
    if (next.empty() || next == token) {
      return Status::Error("ListObjectsV2 said the list goes on but gave no new continuation token");
    }
    token = next;
  }
}

bool isContentEtag(std::string_view etag) {
  static const RE2 kEtag("[0-9a-fA-F]{32}(-[1-9][0-9]*)?");
  return RE2::FullMatch(etag, kEtag);
}

Status uploadEtag(int fd, int64_t size, int64_t partSize, int64_t maxParts, std::string* etag) {
  unsigned char md[EVP_MAX_MD_SIZE];
  if (size <= partSize) {
    if (Status s = md5OfRange(fd, 0, size, md); !s.ok()) return s;
    *etag = hexOf(md, 16);
    return Status::OK();
  }
  const int64_t part = aws::PartSizeFor(size, partSize, maxParts);
  std::string digests;
  int64_t count = 0;
  for (int64_t off = 0; off < size; off += part, ++count) {
    if (Status s = md5OfRange(fd, off, std::min(part, size - off), md); !s.ok()) return s;
    digests.append(reinterpret_cast<const char*>(md), 16);
  }
  unsigned int len = 0;
  EVP_Digest(digests.data(), digests.size(), md, &len, EVP_md5(), nullptr);
  *etag = hexOf(md, 16) + "-" + std::to_string(count);
  return Status::OK();
}

cacheControlRules::cacheControlRules(const std::vector<cacheControlRuleType>& rules) {
  RE2::Options o;
  o.set_log_errors(false);
  for (const cacheControlRuleType& r : rules) {
    rules_.emplace_back(std::make_unique<re2::RE2>(r.Match, o), r.Value);
  }
}

cacheControlRules::~cacheControlRules() = default;

std::string cacheControlRules::valueFor(std::string_view path) const {
  for (const auto& [re, value] : rules_) {
    if (re->ok() && RE2::PartialMatch(path, *re)) return value;
  }
  return "";
}

std::string deleteObjectsXml(const std::vector<std::string>& keys) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                  "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const std::string& k : keys) x += "<Object><Key>" + aws::xml::Escape(k) + "</Key></Object>";
  return x + "<Quiet>true</Quiet></Delete>";
}

publishResult publishSite(const std::string& region, const std::string& bucket,
                          const std::vector<std::string>& configuredExclude,
                          const publishType& settings, const publishProgressSink& progress) {
  std::unique_ptr<aws::Uploader> uploader = s3ManagerService(region);

  std::vector<std::string> fileList;
  Status collected = CollectSiteFiles(configuredExclude, &fileList,
                                      [](const std::string& line) { log(line); });
  dieOnError(collected, kInvalidExcludeRegexMessage);

  std::map<std::string, remoteObject> listed;
  if (settings.SkipUnchanged || settings.DeleteRemoved) {
    auto client = s3Service(region);
    dieOnError(listBucketObjects(*client, bucket, &listed), "Failed to list bucket objects");
  }

  publishResult result;
  // What is to be deleted is settled before anything is sent, so that a run over the limit
  // changes nothing.
  if (settings.DeleteRemoved) {
    const std::unordered_set<std::string> present(fileList.begin(), fileList.end());
    ExcludePatterns exclude(configuredExclude);
    for (const auto& [key, object] : listed) {
      if (present.count(key)) continue;
      bool excluded = false;
      dieOnError(exclude.Excludes(key, &excluded), kInvalidExcludeRegexMessage);
      if (!excluded) result.deleted.push_back(key);
    }
    if (static_cast<int64_t>(result.deleted.size()) > settings.MaxDelete) {
      fatal("Refusing to delete " + std::to_string(result.deleted.size()) + " objects from " +
            bucket + ": publish.maxDelete in wexil.yml allows " +
            std::to_string(settings.MaxDelete) +
            "; nothing was uploaded or deleted. Raise maxDelete if these deletions are meant.");
    }
  }

  const cacheControlRules cacheControl(settings.CacheControl);
  int64_t bytesTotal = 0;
  if (progress) {
    for (const std::string& path : fileList) bytesTotal += fileSize(path);
  }
  parallelUploads uploads(uploader.get(), settings.Parallel, fileList.size(), bytesTotal,
                          progress);
  for (size_t i = 0; i < fileList.size(); ++i) {
    const std::string& path = fileList[i];
    if (settings.SkipUnchanged) {
      auto it = listed.find(path);
      if (it != listed.end() && isUnchanged(path, it->second, *uploader)) {
        ++result.unchanged;
        uploads.settled();
        continue;
      }
    }
    if (!uploads.waitForSlot()) break;
    int fd = -1;
    std::string contentType, message;
    if (Status s = openForUpload(path, &fd, &contentType, &message); !s.ok()) {
      uploads.fail({i, message, s});
      break;
    }
    logln("Uploading ", path, " to ", bucket);
    if (Status s = checkObjectKey(path); !s.ok()) {
      ::close(fd);
      uploads.fail({i, "Failed to upload file", s});
      break;
    }
    struct stat st;
    const int64_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    aws::UploadInput in = uploadInput(bucket, path, fd, contentType);
    in.cache_control = cacheControl.valueFor(path);
    uploads.start(i, std::move(in), size);
    result.uploaded.push_back(path);
  }
  if (std::optional<fileFailure> f = uploads.finish()) dieOnError(f->error, f->message);

  deleteObjects(region, bucket, result.deleted);
  if (settings.SkipUnchanged || settings.DeleteRemoved) {
    logf("Uploaded %v, unchanged %v, deleted %v\n", std::to_string(result.uploaded.size()),
         std::to_string(result.unchanged), std::to_string(result.deleted.size()));
    result.invalidate = !result.uploaded.empty() || !result.deleted.empty();
  }
  return result;
}

}  // namespace wexil
