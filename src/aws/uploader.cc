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
std::map<std::string, InFlightUpload>* Registry() {
  static auto* r = new std::map<std::string, InFlightUpload>;
  return r;
}

void Register(const InFlightUpload& u) {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  (*Registry())[u.upload_id] = u;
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
    : client_(std::move(client)), options_(std::move(options)) {
  if (options_.concurrency < 1) options_.concurrency = 1;
}

Uploader::~Uploader() = default;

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
    Outcome<Response> out = client_->Call(r);
    if (!out.ok()) return out.error();
    UploadResult res;
    res.etag = out.value().Header("ETag");
    return res;
  }

  const int64_t part_size = PartSizeFor(size, options_.part_size, options_.max_parts);
  const int64_t parts = (size + part_size - 1) / part_size;

  Request create;
  create.operation = "CreateMultipartUpload";
  create.members = ObjectMembers(input);
  const auto sent = GetEnv()->Now();
  Outcome<Response> created = client_->Call(create);
  if (!created.ok()) {
    AbortLostUploads(*client_, input, sent, "");
    return created.error();
  }
  const std::string upload_id = created.value().Text("UploadId");
  if (upload_id.empty() || created.value().attempts > 1) {
    AbortLostUploads(*client_, input, sent, upload_id);
  }
  if (upload_id.empty()) {
    ServiceError e = ServiceError::Local("SerializationError",
                                         "CreateMultipartUpload answer holds no UploadId");
    e.status = created.value().status;
    return e;
  }
  Register({input.bucket, input.key, upload_id});

  // Workers take part numbers in order until the parts run out or one part fails.
  const int nworkers = static_cast<int>(std::min<int64_t>(options_.concurrency, parts));
  while (static_cast<int>(workers_.size()) < nworkers) workers_.push_back(client_->Fork());
  std::atomic<int64_t> next{1};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::vector<CompletedPart> done;
  std::optional<ServiceError> first_error;
  auto work = [&](Client* client) {
    while (!failed.load()) {
      int64_t n = next.fetch_add(1);
      if (n > parts) return;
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
        Outcome<Response> out = client->Call(r);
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
  for (int i = 0; i < nworkers; ++i) threads.emplace_back(work, workers_[i].get());
  for (auto& t : threads) t.join();

  auto fail = [&](const ServiceError& cause) -> ServiceError {
    Abort(*client_, input.bucket, input.key, upload_id);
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
  Outcome<Response> completed = client_->Call(complete);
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
