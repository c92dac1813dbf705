// credential_process's answer: the input is what the process writes to its standard output,
// read by the same parser that RunCredentialProcess hands the output to (the process itself is
// covered by the unit tests). Checks that credentials come back only with both keys and
// Version 1, and that an error text never depends on the secret it was given.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "aws/credentials.h"
#include "fuzz_util.h"

namespace aws = wexil::aws;

namespace {

aws::Outcome<aws::ProvidedCredentials> Run(const std::string& output) {
  return aws::ParseCredentialProcessOutput(output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);

  aws::Outcome<aws::ProvidedCredentials> out = Run(text);
  if (out.ok()) {
    const aws::ProvidedCredentials& pc = out.value();
    FUZZ_CHECK(!pc.credentials.access_key_id.empty() && !pc.credentials.secret_access_key.empty());
    FUZZ_CHECK(pc.provider == "ProcessProvider");
    FUZZ_CHECK(j.is_object() && j["Version"] == 1);
    FUZZ_CHECK(j["SecretAccessKey"] == pc.credentials.secret_access_key);
  } else if (j.is_object() && j.contains("SecretAccessKey") && j["SecretAccessKey"].is_string()) {
    // The error text must not depend on the secret: the same answer with another secret of
    // the same length fails with the same text.
    const std::string secret = j["SecretAccessKey"].get<std::string>();
    const std::string err = out.error().Text();
    if (!secret.empty() && err.find(secret) != std::string::npos) {
      nlohmann::json other = j;
      other["SecretAccessKey"] = std::string(secret.size(), secret[0] == 'Q' ? 'R' : 'Q');
      aws::Outcome<aws::ProvidedCredentials> again = Run(other.dump());
      FUZZ_CHECK(!again.ok());
      FUZZ_CHECK(again.error().Text() == err);
    }
  }
  return 0;
}
