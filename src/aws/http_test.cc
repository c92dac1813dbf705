#include "aws/http.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aws/client.h"
#include "aws/sigv4.h"
#include "aws/test_http_server.h"
#include "env.h"
#include "test_util.h"

namespace wexil::aws {
namespace {

using ::testing::HasSubstr;

// Clients made while `env` lives see an empty home, test keys, and `server` as their endpoint.
void UseServer(testing::ScopedEnvVars& env, const wexil::testing::TempDir& home,
               testing::TestHttpServer& server) {
  testing::ClearAwsEnv(env);
  env.Set("HOME", home.path().string());
  env.Set("AWS_ACCESS_KEY_ID", "AKID");
  env.Set("AWS_SECRET_ACCESS_KEY", "secret");
  env.Set("AWS_ENDPOINT_URL", server.url());
}

// A peer that holds the answer past the read time-out: the attempt ends about one time-out
// after the last byte moved, with or without a request body (a body sent first must not push
// the time-out back), as a retryable time-out.
TEST(AwsTransportTest, ReadTimeout) {
  for (const char* method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    testing::TestHttpServer server;
    testing::ScriptedAnswer slow;
    slow.delay_ms = 3000;
    server.Push(slow);
    TransportOptions o;
    o.read_timeout = std::chrono::seconds(1);
    Transport t(o);
    HttpRequest r;
    r.method = method;
    r.url = server.url() + "/";
    Body body = Body::FromString(std::string(4096, 'b'));
    if (std::string(method) == "PUT") r.body = &body;
    HttpResponse resp;
    TransportError err;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(t.Send(r, &resp, &err));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_THAT(err.message, ::testing::StartsWith("Timeout was reached"));
    EXPECT_TRUE(err.timeout);
    EXPECT_TRUE(err.retryable);
  }
}

// WEXIL_READ_TIMEOUT sets the clients' read time-out, in seconds to the millisecond; a value
// that is not a positive number leaves the default of 60 s, which outlasts the peer's delay.
TEST(AwsTransportTest, ReadTimeoutFromTheEnvironment) {
  struct Case {
    const char* value;
    int delay_ms;     // of the peer's answer
    bool times_out;
    int within_ms;    // the attempt's end, counted from its start
  } cases[] = {
      {"1", 3000, true, 2900},
      {"0.2", 3000, true, 900},
      {"0", 1200, false, 2900},
      {"-1", 1200, false, 2900},
      {"soon", 1200, false, 2900},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string("WEXIL_READ_TIMEOUT=") + tc.value);
    testing::ScopedEnvVars env;
    wexil::testing::TempDir dir;
    testing::TestHttpServer server;
    UseServer(env, dir, server);
    env.Set("AWS_MAX_ATTEMPTS", "1");
    env.Set("WEXIL_READ_TIMEOUT", tc.value);
    testing::ScriptedAnswer slow;
    slow.delay_ms = tc.delay_ms;
    server.Push(slow);
    auto c = std::move(NewClient(Service::kS3, "eu-west-1")).value();
    Request r;
    r.operation = "HeadBucket";
    r.members = {{"Bucket", "b"}};
    auto start = std::chrono::steady_clock::now();
    auto out = c->Call(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(tc.within_ms));
    if (tc.times_out) {
      ASSERT_FALSE(out.ok());
      EXPECT_THAT(out.error().Text(), HasSubstr("caused by: Timeout was reached"));
      EXPECT_THAT(out.error().Text(),
                  HasSubstr(std::string("nothing sent or received for ") + tc.value + " s"));
    } else {
      EXPECT_TRUE(out.ok()) << out.error().Text();
    }
  }
}

TEST(AwsTransportTest, FileBodyIsReadAgainForARetry) {
  testing::ScopedEnvVars env;
  wexil::testing::TempDir dir;
  testing::TestHttpServer server;
  UseServer(env, dir, server);
  ScopedFakeEnv fake;
  server.Push({500, {}, "<Error><Code>InternalError</Code><Message>m</Message></Error>"});
  server.Push({0, {}, "", true});
  server.Push({200, {{"ETag", "\"e\""}}, ""});
  dir.Write("body", "0123456789abcdefghij");
  int fd = open((dir.path() / "body").c_str(), O_RDONLY);
  auto c = std::move(NewClient(Service::kS3, "eu-west-1")).value();
  Request r;
  r.operation = "PutObject";
  r.members = {{"Bucket", "b"}, {"Key", "k"}, {"ContentType", "text/plain"}};
  r.body = Body::FromFile(fd, 5, 10);
  auto out = c->Call(r);
  close(fd);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.body, "56789abcde");
    EXPECT_EQ(FindHeader(q.headers, "Content-Type").value_or(""), "text/plain");
    EXPECT_EQ(FindHeader(q.headers, "x-amz-content-sha256").value_or(""), Sha256Hex("56789abcde"));
  }
  EXPECT_EQ(FindHeader(reqs[0].headers, "x-amz-content-sha256"),
            FindHeader(reqs[2].headers, "x-amz-content-sha256"));
}

TEST(AwsTransportTest, HttpsProxyAndNoProxy) {
  testing::ScopedEnvVars env;
  testing::ClearAwsEnv(env);
  env.Unset("NO_PROXY");
  env.Unset("no_proxy");
  testing::TestHttpServer proxy;
  proxy.Push({403, {}, ""});
  env.Set("HTTPS_PROXY", proxy.url());
  Transport t(TransportOptions{});
  HttpRequest r;
  r.method = "GET";
  r.url = "https://acm.us-east-1.amazonaws.com/";
  HttpResponse resp;
  TransportError err;
  EXPECT_FALSE(t.Send(r, &resp, &err));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy.requests()[0].target, "acm.us-east-1.amazonaws.com:443");
  // A host named in NO_PROXY is reached directly (here: nothing listens there).
  env.Set("NO_PROXY", "127.0.0.1");
  r.url = "https://127.0.0.1:1/";
  EXPECT_FALSE(t.Send(r, &resp, &err));
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(AwsTransportTest, CaBundleCheck) {
  wexil::testing::TempDir dir;
  dir.Write("empty.pem", "not a certificate\n");
  EXPECT_THAT(CheckCaBundle((dir.path() / "empty.pem").string()),
              HasSubstr("no certificates found in"));
  EXPECT_EQ(CheckCaBundle("/etc/ssl/certs/ca-certificates.crt"), "");
  EXPECT_EQ(CheckCaBundle("/nonexistent.pem"), "open /nonexistent.pem: No such file or directory");
}

}  // namespace
}  // namespace wexil::aws

namespace wexil::aws {
namespace {

using testing::FreeLoopbackPort;

// A TLS server with a certificate of its own (openssl s_server), to show that peers are
// verified and that AWS_CA_BUNDLE names what is trusted.
TEST(AwsTransportTest, TlsVerificationAndCaBundle) {
  wexil::testing::TempDir dir;
  std::string cert = (dir.path() / "c.pem").string(), key = (dir.path() / "k.pem").string();
  std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -addext "
                    "subjectAltName=IP:127.0.0.1 -days 2 -keyout " + key + " -out " + cert +
                    " >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  std::string port = std::to_string(FreeLoopbackPort());
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execlp("openssl", "openssl", "s_server", "-accept", ("127.0.0.1:" + port).c_str(), "-cert",
           cert.c_str(), "-key", key.c_str(), "-www", "-quiet", static_cast<char*>(nullptr));
    _exit(127);
  }
  testing::ScopedEnvVars env;
  testing::ClearAwsEnv(env);
  env.Set("HOME", dir.path().string());
  env.Set("AWS_ACCESS_KEY_ID", "AKID");
  env.Set("AWS_SECRET_ACCESS_KEY", "secret");
  env.Set("AWS_ENDPOINT_URL", "https://127.0.0.1:" + port);
  ScopedFakeEnv fake;
  // Wait until the server listens.
  for (int i = 0; i < 100; ++i) {
    Transport t(TransportOptions{});
    HttpRequest r{"GET", "https://127.0.0.1:" + port + "/", {}, nullptr};
    HttpResponse resp;
    TransportError err;
    t.Send(r, &resp, &err);
    if (err.message.find("Couldn't connect") == std::string::npos) break;
    usleep(50000);
  }
  Request list;
  list.operation = "ListDistributions";
  auto untrusted = std::move(NewClient(Service::kCloudFront, std::nullopt)).value();
  auto out = untrusted->Call(list);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().code, "RequestError");
  EXPECT_THAT(out.error().Text(), HasSubstr("certificate"));
  EXPECT_TRUE(fake->sleeps().empty());  // a peer that fails verification is not retried

  env.Set("AWS_CA_BUNDLE", cert);
  auto trusted = std::move(NewClient(Service::kCloudFront, std::nullopt)).value();
  out = trusted->Call(list);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // The TLS handshake succeeded: s_server answered with its status page.
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_THAT(out.value().body, HasSubstr("s_server"));
}

}  // namespace
}  // namespace wexil::aws
