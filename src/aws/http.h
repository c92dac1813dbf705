// HTTP over libcurl: one Transport per client (or per uploader worker) keeps its connections
// alive from one request to the next. TLS peers are verified against the system's certificates,
// or against the bundle that the client configuration names; libcurl reads HTTPS_PROXY /
// https_proxy and NO_PROXY / no_proxy itself.
#ifndef WEXIL_AWS_HTTP_H_
#define WEXIL_AWS_HTTP_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wexil::aws {

// Header list; names are kept as given. Lookups are case-insensitive.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (any case), or nullopt.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);
// Replaces every header named `name` (any case) with one of the given value.
void SetHeader(Headers& headers, std::string_view name, std::string value);

// A request body: bytes held in memory, or a byte range of an open file that is read (with
// pread, so several threads may share one descriptor) as it is sent, and read again from its
// start for a retry. The descriptor is borrowed and must stay open while the body is in use.
struct Body {
  std::string data;          // used when fd < 0
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;        // bytes of the file range

  static Body FromString(std::string s) {
    Body b;
    b.data = std::move(s);
    return b;
  }
  static Body FromFile(int fd, int64_t offset, int64_t length) {
    Body b;
    b.fd = fd;
    b.offset = offset;
    b.length = length;
    return b;
  }
  bool is_file() const { return fd >= 0; }
  int64_t size() const { return is_file() ? length : static_cast<int64_t>(data.size()); }
};

struct HttpRequest {
  std::string method;  // "GET", "PUT", "POST", "DELETE", "HEAD"
  std::string url;     // scheme://host[:port]/path?query, already percent-encoded
  Headers headers;     // sent as given; Content-Length, Expect and Accept are set by the transport
  const Body* body = nullptr;  // not owned; nullptr for none
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // the reason phrase of the status line, as the peer sent it
  Headers headers;     // of the final answer
  std::string body;
};

// A failure to get an answer at all: no connection, TLS failure, time-out, broken transfer.
struct TransportError {
  std::string message;   // e.g. "Couldn't connect to server: Failed to connect to ... port 1"
  bool retryable = true;  // false for errors that a retry cannot mend (bad TLS peer, bad URL)
  bool timeout = false;
};

struct TransportOptions {
  std::string ca_bundle;  // a PEM file of trusted certificates; empty: the system's
  std::chrono::milliseconds connect_timeout{10000};
  // A transfer during which no byte is sent or received for this long is abandoned (checked at
  // least every tenth of this time, so the abandonment comes on time, not at a coarser tick).
  std::chrono::milliseconds read_timeout{60000};
};

// The client layer's one seam to the network. Transport (libcurl) is the real one; tests and
// fuzzing put an in-process one in its place (ClientOptions::transport_factory).
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends one request and waits for its whole answer. Not thread-safe: one per thread.
  // Returns false and fills *error when no answer came.
  virtual bool Send(const HttpRequest& request, HttpResponse* response,
                    TransportError* error) = 0;
};

class Transport : public HttpTransport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  bool Send(const HttpRequest& request, HttpResponse* response, TransportError* error) override;

  const TransportOptions& options() const { return options_; }

 private:
  TransportOptions options_;
  void* curl_ = nullptr;   // CURL*
  void* multi_ = nullptr;  // CURLM*: drives curl_ and keeps its connections between requests
};

// The reason phrase of an HTTP status as the IANA status code registry names it (RFC 9110's
// phrases and the later registrations: "Not Found" for 404, "Content Too Large" for 413), or ""
// for a status the registry does not assign. 306 and 418 are reserved there and have none;
// temporary registrations are left out.
std::string StatusText(int status);

// Checks that `path` is a readable PEM file holding at least one certificate. Returns "" when
// it is, otherwise the reason.
std::string CheckCaBundle(const std::string& path);

}  // namespace wexil::aws

#endif  // WEXIL_AWS_HTTP_H_
