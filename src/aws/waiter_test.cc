#include "aws/waiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "env.h"

namespace wexil::aws {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::Each;
using ::testing::Eq;

Outcome<Response> Answer(const std::string& status) {
  Response r;
  r.body = "<GetDistributionResult xmlns=\"http://cloudfront.amazonaws.com/doc/2017-10-30/\">"
           "<Distribution><Id>E1</Id><Status>" + status + "</Status></Distribution>"
           "</GetDistributionResult>";
  r.xml = std::make_shared<pugi::xml_document>();
  r.xml->load_string(r.body.c_str());
  return r;
}

TEST(AwsWaiterTest, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> polls;  // "FAIL" for a failed poll
    int max_polls;
    bool reached;
    int want_polls;
  };
  std::vector<Case> cases = {
      {"first poll reaches", {"Deployed"}, 25, true, 1},
      {"third poll reaches", {"InProgress", "InProgress", "Deployed"}, 25, true, 3},
      {"failed polls use up polls", {"FAIL", "FAIL", "Deployed"}, 25, true, 3},
      {"every poll fails", {"FAIL"}, 4, false, 4},
      {"never the word", {"InProgress"}, 3, false, 3},
      {"word compared exactly", {"deployed", "Deployed "}, 2, false, 2},
      {"reached on the last poll", {"x", "x", "Deployed"}, 3, true, 3},
  };
  for (const Case& c : cases) {
    ScopedFakeEnv env;
    int n = 0;
    auto poll = [&]() -> Outcome<Response> {
      const std::string& s = c.polls[std::min<size_t>(n++, c.polls.size() - 1)];
      if (s == "FAIL") return ServiceError::Local("RequestError", "send request failed");
      return Answer(s);
    };
    bool reached = WaitUntilXml(poll, "Distribution/Status", "Deployed", seconds(60), c.max_polls);
    EXPECT_EQ(reached, c.reached) << c.name;
    EXPECT_EQ(n, c.want_polls) << c.name;
    // Pauses lie only between polls.
    EXPECT_EQ(env->sleeps().size(), static_cast<size_t>(c.want_polls - 1)) << c.name;
    EXPECT_THAT(env->sleeps(), Each(Eq(milliseconds(60000)))) << c.name;
  }
}

// A given sleep function takes every pause in Env's place.
TEST(AwsWaiterTest, PausesThroughTheGivenSleep) {
  ScopedFakeEnv env;
  std::vector<milliseconds> slept;
  int n = 0;
  auto poll = [&]() -> Outcome<Response> { return Answer(++n < 3 ? "InProgress" : "Deployed"); };
  EXPECT_TRUE(WaitUntilXml(poll, "Distribution/Status", "Deployed", seconds(20), 30,
                           [&](milliseconds d) { slept.push_back(d); }));
  EXPECT_EQ(slept, (std::vector<milliseconds>{seconds(20), seconds(20)}));
  EXPECT_TRUE(env->sleeps().empty());
}

TEST(AwsWaiterTest, MissingMemberIsNotReady) {
  ScopedFakeEnv env;
  int n = 0;
  bool reached = WaitUntil<int>([&]() -> Outcome<int> { return ++n; },
                                [](const int&) -> std::optional<std::string> { return {}; },
                                "x", seconds(20), 30);
  EXPECT_FALSE(reached);
  EXPECT_EQ(n, 30);
  EXPECT_EQ(env->sleeps().size(), 29u);
}

}  // namespace
}  // namespace wexil::aws
