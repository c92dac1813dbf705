#include "aws/uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "aws/credentials.h"
#include "env.h"

namespace wexil::aws {
namespace {

std::mutex g_registry_mu;
std::condition_variable g_creates_answered;
int g_creates_in_flight = 0;  // CreateMultipartUpload calls sent and not yet answered
bool g_closed = false;        // set by an interrupt: no new multipart upload starts
std::map<std::string, InFlightUpload>* Registry() {
  static auto* r = new std::map<std::string, InFlightUpload>;
  return r;
}

void Unregister(const std::string& upload_id) {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  Registry()->erase(upload_id);
}

Outcome<Response> Abort(Client& client, const std::string& bucket, const std::string& key,
                        const std::string& upload_id) {
  Request r;
  r.operation = "AbortMultipartUpload";
  r.members = {{"Bucket", bucket}, {"Key", key}, {"UploadId", upload_id}};
  return client.Call(r);
}

// S3 refuses a request signed more than 15 minutes away from its own clock, so an upload that
// it started for a request sent at local time T carries an Initiated time after T - 15 min.
constexpr std::chrono::minutes kSigningClockAllowance{15};

// A CreateMultipartUpload whose answer was lost (a broken transfer that was retried, a garbled
// or id-less answer, a failure after attempts that reached S3) may have started uploads whose
// ids the uploader never learnt; nothing else would ever abort them, and S3 keeps (and bills)
// their parts. Lists the uploads of exactly `key` and aborts those started since `sent` (less
// the clock allowance), except `keep`. Best effort: a failure to list or abort is not reported,
// since the upload's own outcome is what the caller reports.
void AbortLostUploads(Client& client, const UploadInput& in,
                      std::chrono::system_clock::time_point sent, const std::string& keep) {
  Request list;
  list.operation = "ListMultipartUploads";
  list.members = {{"Bucket", in.bucket}, {"Prefix", in.key}};
  Outcome<Response> listed = client.Call(list);
  if (!listed.ok() || !listed.value().Root()) return;
  const auto since = sent - kSigningClockAllowance;
  for (pugi::xml_node u : listed.value().Root().children("Upload")) {
    const std::string key = u.child_value("Key");
    const std::string id = u.child_value("UploadId");
    if (key != in.key || id.empty() || id == keep) continue;
    auto initiated = ParseIso8601(u.child_value("Initiated"));
    if (!initiated || *initiated < since) continue;  // someone else's, or an older run's
    Abort(client, in.bucket, in.key, id);
  }
}

// Closes a file that Upload opened itself.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
};

Members ObjectMembers(const UploadInput& in) {
  Members m = {{"Bucket", in.bucket}, {"Key", in.key}};
  if (!in.content_type.empty()) m["ContentType"] = in.content_type;
  if (!in.grant_read.empty()) m["GrantRead"] = in.grant_read;
  if (!in.acl.empty()) m["ACL"] = in.acl;
  if (!in.cache_control.empty()) m["CacheControl"] = in.cache_control;
  return m;
}

struct CompletedPart {
  int64_t number;
  std::string etag;
};

}  // namespace

int64_t PartSizeFor(int64_t size, int64_t part_size, int64_t max_parts) {
  if (part_size <= 0) part_size = kDefaultPartSize;
  if (max_parts <= 0) max_parts = kMaxUploadParts;
  // A body that would need max_parts parts or more gets parts just large enough.
  if ((size + part_size - 1) / part_size >= max_parts) return size / max_parts + 1;
  return part_size;
}

std::vector<InFlightUpload> InFlightUploads() {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  std::vector<InFlightUpload> out;
  for (const auto& [id, u] : *Registry()) out.push_back(u);
  return out;
}

std::vector<InFlightUpload> CloseUploadsForInterrupt(std::chrono::milliseconds limit) {
  {
    std::unique_lock<std::mutex> lock(g_registry_mu);
    g_closed = true;
    // An event wait, not a pause: it ends as soon as the last answer is in.
    g_creates_answered.wait_for(lock, limit, [] { return g_creates_in_flight == 0; });
  }
  return InFlightUploads();
}

int AbortInFlightUploads(Client& client) {
  int n = 0;
  for (const InFlightUpload& u : InFlightUploads()) {
    if (Abort(client, u.bucket, u.key, u.upload_id).ok()) {
      Unregister(u.upload_id);
      ++n;
    }
  }
  return n;
}

Outcome<std::unique_ptr<Uploader>> Uploader::New(std::string region, UploaderOptions options) {
  ClientOptions co;
  co.region = std::move(region);
  co.user_agent_extra = "S3Manager";
  Outcome<std::unique_ptr<Client>> c = NewClient(Service::kS3, std::move(co));
  if (!c.ok()) return c.error();
  return std::unique_ptr<Uploader>(new Uploader(std::move(c).value(), std::move(options)));
}

Uploader::Uploader(std::unique_ptr<Client> client, UploaderOptions options)
    : options_(std::move(options)), template_(std::move(client)) {
  if (options_.concurrency < 1) options_.concurrency = 1;
}

Uploader::~Uploader() = default;

std::unique_ptr<Client> Uploader::TakeClient() {
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.empty()) return template_->Fork();
  std::unique_ptr<Client> c = std::move(idle_.back());
  idle_.pop_back();
  return c;
}

void Uploader::GiveClient(std::unique_ptr<Client> client) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(std::move(client));
}

void Uploader::AcquirePartSlot() {
  std::unique_lock<std::mutex> lock(mu_);
  slot_freed_.wait(lock, [&] { return parts_in_flight_ < options_.concurrency; });
  ++parts_in_flight_;
}

void Uploader::ReleasePartSlot() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --parts_in_flight_;
  }
  slot_freed_.notify_one();
}

// A pooled client for the lease's lifetime.
class Uploader::Lease {
 public:
  explicit Lease(Uploader* up) : up_(up), client_(up->TakeClient()) {}
  ~Lease() { up_->GiveClient(std::move(client_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Client& operator*() { return *client_; }
  Client* operator->() { return client_.get(); }

 private:
  Uploader* up_;
  std::unique_ptr<Client> client_;
};

Outcome<UploadResult> Uploader::Upload(const UploadInput& input) {
  OwnedFd owned;
  int fd = input.fd;
  if (fd < 0) {
    owned.fd = open(input.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (owned.fd < 0) {
      return ServiceError::Local("ReadRequestBody", "unable to open file",
                                 "open " + input.path + ": " + std::strerror(errno));
    }
    fd = owned.fd;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return ServiceError::Local("ReadRequestBody", "unable to measure file",
                               std::string("fstat: ") + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return ServiceError::Local("ReadRequestBody", "unable to read file",
                               S_ISDIR(st.st_mode) ? "read: is a directory"
                                                   : "read: not a regular file");
  }
  const int64_t size = st.st_size;

  if (size <= options_.part_size) {
    Request r;
    r.operation = "PutObject";
    r.members = ObjectMembers(input);
    r.body = Body::FromFile(fd, 0, size);
    Outcome<Response> out = Lease(this)->Call(r);
    if (!out.ok()) return out.error();
    UploadResult res;
    res.etag = out.value().Header("ETag");
    return res;
  }

  const int64_t part_size = PartSizeFor(size, options_.part_size, options_.max_parts);
  const int64_t parts = (size + part_size - 1) / part_size;

  Lease main(this);  // for the upload's own calls: create, complete, abort
  Request create;
  create.operation = "CreateMultipartUpload";
  create.members = ObjectMembers(input);
  {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    if (g_closed) {
      return ServiceError::Local("RequestCanceled", "upload canceled by an interrupt");
    }
    ++g_creates_in_flight;
  }
  const auto sent = GetEnv()->Now();
  Outcome<Response> created = main->Call(create);
  const std::string upload_id = created.ok() ? created.value().Text("UploadId") : "";
  {
    // Registered before the count drops, so that an interrupt waiting for the count finds it.
    std::lock_guard<std::mutex> lock(g_registry_mu);
    if (!upload_id.empty()) (*Registry())[upload_id] = {input.bucket, input.key, upload_id};
    --g_creates_in_flight;
  }
  g_creates_answered.notify_all();
  if (!created.ok()) {
    AbortLostUploads(*main, input, sent, "");
    return created.error();
  }
  if (upload_id.empty() || created.value().attempts > 1) {
    AbortLostUploads(*main, input, sent, upload_id);
  }
  if (upload_id.empty()) {
    ServiceError e = ServiceError::Local("SerializationError",
                                         "CreateMultipartUpload answer holds no UploadId");
    e.status = created.value().status;
    return e;
  }

  // Workers take part numbers in order until the parts run out or one part fails; each part
  // holds a slot of the uploader's shared budget while it is sent.
  const int nworkers = static_cast<int>(std::min<int64_t>(options_.concurrency, parts));
  std::atomic<int64_t> next{1};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::vector<CompletedPart> done;
  std::optional<ServiceError> first_error;
  auto work = [&]() {
    while (!failed.load()) {
      AcquirePartSlot();
      struct SlotGuard {
        Uploader* up;
        ~SlotGuard() { up->ReleasePartSlot(); }
      } slot{this};
      int64_t n = next.fetch_add(1);
      if (n > parts || failed.load()) return;
      std::optional<ServiceError> err;
      if (options_.part_hook) err = options_.part_hook(static_cast<int>(n));
      std::string etag;
      if (!err) {
        Request r;
        r.operation = "UploadPart";
        r.members = {{"Bucket", input.bucket},
                     {"Key", input.key},
                     {"PartNumber", std::to_string(n)},
                     {"UploadId", upload_id}};
        int64_t off = (n - 1) * part_size;
        r.body = Body::FromFile(fd, off, std::min(part_size, size - off));
        Outcome<Response> out = Lease(this)->Call(r);
        if (out.ok()) {
          etag = out.value().Header("ETag");
        } else {
          err = out.error();
        }
      }
      std::lock_guard<std::mutex> lock(mu);
      if (err) {
        if (!first_error) first_error = *err;
        failed = true;
        return;
      }
      done.push_back({n, etag});
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < nworkers; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();

  auto fail = [&](const ServiceError& cause) -> ServiceError {
    Abort(*main, input.bucket, input.key, upload_id);
    Unregister(upload_id);
    ServiceError e = ServiceError::Local("MultipartUpload", "upload multipart failed",
                                         cause.Text());
    e.upload_id = upload_id;
    return e;
  };
  if (first_error) return fail(*first_error);

  std::sort(done.begin(), done.end(),
            [](const CompletedPart& a, const CompletedPart& b) { return a.number < b.number; });
  std::string xml_body =
      "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const CompletedPart& p : done) {
    xml_body += "<Part><ETag>" + xml::Escape(p.etag) + "</ETag><PartNumber>" +
                std::to_string(p.number) + "</PartNumber></Part>";
  }
  xml_body += "</CompleteMultipartUpload>";
  Request complete;
  complete.operation = "CompleteMultipartUpload";
  complete.members = {{"Bucket", input.bucket}, {"Key", input.key}, {"UploadId", upload_id}};
  complete.body = Body::FromString(xml_body);
  Outcome<Response> completed = main->Call(complete);
  if (!completed.ok()) return fail(completed.error());
  Unregister(upload_id);
  UploadResult res;
  res.upload_id = upload_id;
  res.parts = parts;
  res.location = completed.value().Text("Location");
  res.etag = completed.value().Text("ETag");
  return res;
}

}  // namespace wexil::aws
