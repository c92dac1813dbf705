// The local AWS stack's test controls (/_wexil/ on its endpoint) from C++ tests: reset, scripted
// faults, answer overrides, page sizes, seeded domains, the request log and the visitor's view.
// See testing/aws/README.md for what each control does. Header-only, test-only.
#ifndef WEXIL_TESTS_STACK_CONTROL_H_
#define WEXIL_TESTS_STACK_CONTROL_H_

#include <curl/curl.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_util.h"

namespace wexil::testing {

struct HttpAnswer {
  long status = 0;
  std::string content_type;
  std::string body;
};

// One plain HTTP exchange (no signing). Throws std::runtime_error when no answer came.
inline HttpAnswer HttpExchange(const std::string& method, const std::string& url,
                               const std::string& body = "") {
  CURL* c = curl_easy_init();
  if (!c) throw std::runtime_error("curl_easy_init failed");
  HttpAnswer a;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
        static_cast<std::string*>(ud)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) a.content_type = ct;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    throw std::runtime_error(method + " " + url + ": " + curl_easy_strerror(rc));
  }
  return a;
}

class StackControl {
 public:
  using json = nlohmann::json;

  explicit StackControl(std::string endpoint) : base_(std::move(endpoint) + "/_wexil/") {}

  // Clears every service's state and the gateway's scripts, overrides, page sizes and log.
  void Reset() { Call("POST", "reset"); }

  // Answers to requests of `operation` ("service:Operation"); see the README for the members.
  void Script(json script) { Call("POST", "script", std::move(script)); }
  void ClearScripts() { Call("DELETE", "script"); }
  void Override(json override) { Call("POST", "override", std::move(override)); }
  void ClearOverrides() { Call("DELETE", "override"); }
  void PageSize(const std::string& operation, int size) {
    Call("POST", "pagesize", {{"operation", operation}, {"size", size}});
  }
  // Marks `domain` as held by the account (with a hosted zone unless !hosted_zone), or with
  // `taken` as somebody else's. Returns the control's answer (hosted_zone_id).
  json SeedDomain(const std::string& domain, bool hosted_zone = true, bool taken = false) {
    return Call("POST", "domains",
                {{"domain", domain}, {"hosted_zone", hosted_zone}, {"taken", taken}});
  }

  // Checking requests against AWS's API models (on after every Reset()). A test that must send
  // a request AWS would refuse switches it off for that operation ("service:Operation") only,
  // or as a whole with an empty list.
  void ModelValidation(bool enabled, const std::vector<std::string>& operations = {}) {
    json body = {{"enabled", enabled}};
    if (!operations.empty()) body["operations"] = operations;
    Call("POST", "validation", body);
  }

  // The logged requests, oldest first; `operation` filters by name when not empty.
  std::vector<json> Log(const std::string& operation = "") {
    json answer = Call("GET", operation.empty() ? "log" : "log?operation=" + operation);
    return answer["entries"].get<std::vector<json>>();
  }
  void ClearLog() { Call("DELETE", "log"); }

  // GET https://DOMAIN/PATH as a visitor would see it.
  HttpAnswer Site(const std::string& domain, const std::string& path = "") {
    return HttpExchange("GET", base_ + "site/" + domain + "/" + path);
  }

 private:
  json Call(const std::string& method, const std::string& path, const json& body = nullptr) {
    HttpAnswer a = HttpExchange(method, base_ + path, body.is_null() ? "" : body.dump());
    if (a.status != 200) {
      throw std::runtime_error("control " + method + " " + path + ": " +
                               std::to_string(a.status) + " " + a.body);
    }
    return json::parse(a.body);
  }

  std::string base_;
};

// A test on the local AWS stack, which SetUp() resets.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = StackEndpoint();
    ASSERT_FALSE(endpoint_.empty()) << "no local AWS stack";
    ctl_ = std::make_unique<StackControl>(endpoint_);
    ctl_->Reset();
  }

  std::string endpoint_;
  std::unique_ptr<StackControl> ctl_;
};

}  // namespace wexil::testing

#endif  // WEXIL_TESTS_STACK_CONTROL_H_
