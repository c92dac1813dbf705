// A deploy whose output goes to a pipe that nobody reads any more (`wexil deploy | head -n 1`,
// a CI log reader that went away) on the local AWS stack: the failed writes are dropped and the
// run does all of its work, from the registration to the invalidation, and exits 0.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hardening_stack_util.h"
#include "publish_stack_util.h"
#include "stack_control.h"
#include "test_util.h"

namespace wexil::testing {
namespace {

using json = nlohmann::json;

class ClosedOutputStackTest : public StackTest {};

TEST_F(ClosedOutputStackTest, FullDeployOutlivesItsReader) {
  struct Case {
    std::string name;
    bool stdout_gone, stderr_gone;
  } cases[] = {
      {"both read to the end", false, false},
      {"standard output gone", true, false},
      {"standard output and standard error gone", true, true},
  };
  const std::map<std::string, std::string> files = {
      {"index.html", "<!doctype html><title>Home</title><p>Hello\n"},
      {"css/site.css", "body { color: #222; }\n"},
      {"img/dot.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctl_->Reset();
    TempDir project;
    project.Write("wexil.yml", RegisteringProjectYaml("www.example.com"));
    for (const auto& [path, content] : files) project.Write(path, content);

    RunOptions o;
    o.cwd = project.path();
    o.env = StackEnv(endpoint_);
    o.stdout_reader_gone = c.stdout_gone;
    o.stderr_reader_gone = c.stderr_gone;
    RunResult r = RunWexil({"deploy", "-auto-register"}, o);
    EXPECT_EQ(r.status, 0) << "141 is death by SIGPIPE";
    if (c.stdout_gone) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_TRUE(r.out.ends_with("\nDeployed to https://www.example.com")) << r.out;
    }
    EXPECT_EQ(r.err, "");

    // The whole setup ran, every file is in the bucket with its bytes, and the cache was
    // invalidated once.
    for (const char* op : {"RegisterDomain", "RequestCertificate", "CreateBucket",
                           "CreateDistribution", "CreateInvalidation"}) {
      EXPECT_EQ(ctl_->Log(op).size(), 1u) << op;
    }
    EXPECT_EQ(ctl_->Log("PutObject").size(), files.size());
    std::map<std::string, std::string> uploaded;
    const json answer = Boto(endpoint_, {"objects", "blog-bucket", "us-west-1"});
    for (const json& obj : answer["objects"]) {
      uploaded[obj["key"].get<std::string>()] = obj["sha256"].get<std::string>();
    }
    std::map<std::string, std::string> want;
    for (const auto& [path, content] : files) want[path] = Sha256Hex(content);
    EXPECT_EQ(uploaded, want);
  }
}

}  // namespace
}  // namespace wexil::testing
