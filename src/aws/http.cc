#include "aws/http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace wexil::aws {

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

void SetHeader(Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) {
    return h.first.size() == name.size() &&
           strncasecmp(h.first.data(), name.data(), name.size()) == 0;
  });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string CheckCaBundle(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return "open " + path + ": " + std::strerror(errno);
  int certs = 0;
  while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    ++certs;
    X509_free(x);
  }
  std::fclose(f);
  if (certs == 0) return "no certificates found in " + path;
  return "";
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ReadState {
  const Body* body = nullptr;
  int64_t pos = 0;
  std::string error;
};

size_t ReadCallback(char* buf, size_t size, size_t n, void* userdata) {
  auto* st = static_cast<ReadState*>(userdata);
  int64_t want = static_cast<int64_t>(size * n);
  int64_t left = st->body->size() - st->pos;
  if (want > left) want = left;
  if (want <= 0) return 0;
  if (!st->body->is_file()) {
    std::memcpy(buf, st->body->data.data() + st->pos, want);
    st->pos += want;
    return static_cast<size_t>(want);
  }
  ssize_t got;
  do {
    got = pread(st->body->fd, buf, static_cast<size_t>(want), st->body->offset + st->pos);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    st->error = got < 0 ? std::string("read body: ") + std::strerror(errno)
                        : std::string("read body: file shorter than expected");
    return CURL_READFUNC_ABORT;
  }
  st->pos += got;
  return static_cast<size_t>(got);
}

int SeekCallback(void* userdata, curl_off_t offset, int origin) {
  auto* st = static_cast<ReadState*>(userdata);
  if (origin != SEEK_SET || offset < 0 || offset > st->body->size()) return CURL_SEEKFUNC_FAIL;
  st->pos = offset;
  return CURL_SEEKFUNC_OK;
}

// The read time-out: a transfer during which no byte moves either way for `limit` is abandoned.
// (libcurl's own low-speed limit averages over its last few seconds, so after a request body it
// fires seconds late; this counts from the last byte that moved.) Measured, like libcurl's
// connect time-out, on the monotonic clock: it bounds a transfer, it is no pause of the tool.
struct IdleState {
  std::chrono::milliseconds limit{0};
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point since;
  bool expired = false;
};

int ProgressCallback(void* userdata, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* st = static_cast<IdleState*>(userdata);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow + ulnow != st->moved) {
    st->moved = dlnow + ulnow;
    st->since = now;
    return 0;
  }
  if (now - st->since < st->limit) return 0;
  st->expired = true;
  return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

size_t WriteCallback(char* ptr, size_t size, size_t n, void* userdata) {
  static_cast<std::string*>(userdata)->append(ptr, size * n);
  return size * n;
}

size_t HeaderCallback(char* buf, size_t size, size_t n, void* userdata) {
  auto* resp = static_cast<HttpResponse*>(userdata);
  std::string_view line(buf, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim answer (100 Continue) is replaced by the final one.
    resp->headers.clear();
    resp->reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      resp->status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
      if (sp2 != std::string_view::npos) resp->reason = std::string(rest.substr(sp2 + 1));
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    resp->headers.emplace_back(std::string(name), std::string(value));
  }
  return size * n;
}

bool Retryable(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

}  // namespace

Transport::Transport(TransportOptions options) : options_(std::move(options)) {
  GlobalInit();
  curl_ = curl_easy_init();
  multi_ = curl_multi_init();
}

Transport::~Transport() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

namespace {

// Runs the transfer of `c` on `m` to its end. libcurl's own loop (curl_easy_perform) wakes
// the progress callback only about once a second when nothing arrives; this one wakes it at
// least every tenth of the read time-out, so a silent peer is given up on within 10 % of it.
CURLcode Perform(CURLM* m, CURL* c, std::chrono::milliseconds read_timeout) {
  if (curl_multi_add_handle(m, c) != CURLM_OK) return CURLE_FAILED_INIT;
  const int wake_ms = static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(read_timeout.count() / 10, 1, 1000));
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (curl_multi_poll(m, nullptr, 0, wake_ms, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(m, c);
  return rc;
}

// "60 s", "1.5 s", "0.25 s".
std::string Seconds(std::chrono::milliseconds d) {
  std::string s = std::to_string(d.count() / 1000);
  if (const auto ms = d.count() % 1000; ms != 0) {
    std::string frac = std::to_string(1000 + ms).substr(1);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + " s";
}

}  // namespace

bool Transport::Send(const HttpRequest& request, HttpResponse* response, TransportError* error) {
  CURL* c = static_cast<CURL*>(curl_);
  *response = HttpResponse();
  if (!c || !multi_) {
    *error = TransportError{"libcurl could not be initialised", false, false};
    return false;
  }
  // Reset the options, keeping the connection cache, so that one request's settings never leak
  // into the next.
  curl_easy_reset(c);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The path is signed as sent: libcurl must not remove "." or ".." segments.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  IdleState idle;
  idle.limit = options_.read_timeout;
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &idle);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_bundle.c_str());

  struct curl_slist* list = nullptr;
  for (const auto& [k, v] : request.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no Accept header of libcurl's own.
  list = curl_slist_append(list, "Expect:");
  if (!FindHeader(request.headers, "Accept")) list = curl_slist_append(list, "Accept:");
  if (!FindHeader(request.headers, "Content-Type")) {
    list = curl_slist_append(list, "Content-Type:");
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  ReadState rs;
  rs.body = request.body;
  Body empty;
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "DELETE" && (!request.body || request.body->size() == 0)) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    if (!rs.body) rs.body = &empty;
    // Streamed upload with an explicit length: never a form-encoded POST.
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(rs.body->size()));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadCallback);
    curl_easy_setopt(c, CURLOPT_READDATA, &rs);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, SeekCallback);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &rs);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, response);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response->body);

  CURLcode rc = Perform(static_cast<CURLM*>(multi_), c, options_.read_timeout);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && idle.expired) {
      *error = TransportError{std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                                  ": nothing sent or received for " +
                                  Seconds(options_.read_timeout),
                              true, true};
      return false;
    }
    error->message = curl_easy_strerror(rc);
    if (errbuf[0]) error->message += std::string(": ") + errbuf;
    if (!rs.error.empty()) error->message = rs.error;
    error->retryable = Retryable(rc) && rs.error.empty();
    error->timeout = rc == CURLE_OPERATION_TIMEDOUT;
    return false;
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  response->status = static_cast<int>(code);
  return true;
}

}  // namespace wexil::aws
