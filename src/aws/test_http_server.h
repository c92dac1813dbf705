// A tiny scriptable HTTP/1.1 server on loopback, for tests of answers that no real peer gives
// on demand (a 200 with an error body, a dropped connection, throttling). Each accepted
// connection serves requests one after another (keep-alive); every request is recorded and
// answered with the next scripted answer, or 200 with an empty body when the script is used up.
// Test-only; header-only so that it stays out of the library.
#ifndef WEXIL_AWS_TEST_HTTP_SERVER_H_
#define WEXIL_AWS_TEST_HTTP_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "aws/http.h"

namespace wexil::aws::testing {

struct ScriptedAnswer {
  int status = 200;
  Headers headers;
  std::string body;
  bool drop = false;  // close the connection without answering
  int delay_ms = 0;    // wait this long before answering
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;
};

class TestHttpServer {
 public:
  TestHttpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestHttpServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Push(ScriptedAnswer a) {
    std::lock_guard<std::mutex> l(mu_);
    script_.push_back(std::move(a));
  }
  std::vector<RecordedRequest> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      // Each connection on a thread of its own: clients keep theirs open.
      conns_.emplace_back([this, c] {
        Serve(c);
        close(c);
      });
    }
  }

  // Reads until `n` bytes are buffered; false when the peer closed or the server stops.
  bool Fill(int c, std::string& buf, size_t n) {
    char tmp[65536];
    while (buf.size() < n) {
      pollfd p{c, POLLIN, 0};
      if (stop_) return false;
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t got = read(c, tmp, sizeof tmp);
      if (got <= 0) return false;
      buf.append(tmp, static_cast<size_t>(got));
    }
    return true;
  }

  void Serve(int c) {
    std::string buf;
    while (!stop_) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(c, buf, buf.size() + 1)) return;
      }
      RecordedRequest r;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      r.method = first.substr(0, sp1);
      r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      size_t length = 0;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(pos, e - pos);
        size_t colon = h.find(':');
        std::string k = h.substr(0, colon), v = h.substr(colon + 1);
        while (!v.empty() && v[0] == ' ') v.erase(0, 1);
        r.headers.emplace_back(k, v);
        if (strcasecmp(k.c_str(), "Content-Length") == 0) length = std::stoul(v);
        pos = e + 2;
      }
      if (!Fill(c, buf, length)) return;
      r.body = buf.substr(0, length);
      buf.erase(0, length);
      ScriptedAnswer a;
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(r);
        if (!script_.empty()) {
          a = script_.front();
          script_.pop_front();
        }
      }
      for (int waited = 0; waited < a.delay_ms && !stop_; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (a.drop) return;
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + StatusText(a.status) +
                        "\r\n";
      for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
      if (r.method != "HEAD" || !a.body.empty()) {
        out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
      } else {
        out += "Content-Length: 0\r\n";
      }
      out += "\r\n";
      if (r.method != "HEAD") out += a.body;
      size_t sent = 0;
      while (sent < out.size()) {
        ssize_t n = write(c, out.data() + sent, out.size() - sent);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::deque<ScriptedAnswer> script_;
  std::vector<RecordedRequest> requests_;
};

// A loopback port that nothing listens on right now.
inline int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Sets environment variables for a scope and restores them after.
class ScopedEnvVars {
 public:
  ScopedEnvVars() = default;
  ~ScopedEnvVars() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const std::string& k, const std::string& v) {
    Save(k);
    setenv(k.c_str(), v.c_str(), 1);
  }
  void Unset(const std::string& k) {
    Save(k);
    unsetenv(k.c_str());
  }

 private:
  void Save(const std::string& k) {
    const char* old = getenv(k.c_str());
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every AWS_* variable that changes what a client does, cleared for a test.
inline void ClearAwsEnv(ScopedEnvVars& env) {
  for (const char* k :
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_ACCESS_KEY",
        "AWS_SECRET_KEY", "AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_CA_BUNDLE",
        "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL_ACM",
        "AWS_ENDPOINT_URL_CLOUDFRONT", "AWS_ENDPOINT_URL_ROUTE_53",
        "AWS_ENDPOINT_URL_ROUTE_53_DOMAINS", "AWS_ENDPOINT_URL_STS",
        "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "AWS_MAX_ATTEMPTS", "AWS_SHARED_CREDENTIALS_FILE",
        "AWS_CONFIG_FILE", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
        "ALL_PROXY", "all_proxy", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
        "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN",
        "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_EC2_METADATA_SERVICE_ENDPOINT",
        "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "AWS_EC2_METADATA_V1_DISABLED",
        "AWS_ENDPOINT_URL_SSO"}) {
    env.Unset(k);
  }
  // The instance metadata service stays off unless a test points it at its own server.
  env.Set("AWS_EC2_METADATA_DISABLED", "true");
}

}  // namespace wexil::aws::testing

#endif  // WEXIL_AWS_TEST_HTTP_SERVER_H_
