// A base for tests of the credential sources: the AWS environment cleared, HOME a fresh
// directory, and credentials resolved the way a new client resolves them.
#ifndef WEXIL_AWS_CREDENTIALS_TEST_UTIL_H_
#define WEXIL_AWS_CREDENTIALS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include "aws/credentials.h"
#include "aws/shared_config.h"
#include "aws/test_http_server.h"
#include "test_util.h"

namespace wexil::aws::testing {

class IsolatedCredentialsTest : public ::testing::Test {
 protected:
  IsolatedCredentialsTest() {
    ClearAwsEnv(env_);
    env_.Set("HOME", home_.path().string());
  }
  // Resolves credentials the way a new client does.
  Outcome<ProvidedCredentials> Resolve() {
    auto cfg = LoadSharedConfig();
    if (!cfg.ok()) return cfg.error();
    return DefaultCredentialsChain(cfg.value())->Retrieve();
  }

  ScopedEnvVars env_;
  wexil::testing::TempDir home_;
};

}  // namespace wexil::aws::testing

#endif  // WEXIL_AWS_CREDENTIALS_TEST_UTIL_H_
