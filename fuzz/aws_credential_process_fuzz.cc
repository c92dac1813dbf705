// credential_process's answer: the input is what the process writes to its standard output
// (the target runs "cat" on a file holding it, since the reader is reached only through a real
// process). Slower than the other targets (one process per input). Checks that credentials
// come back only with both keys and Version 1, and that an error text never depends on the
// secret it was given.
#include <unistd.h>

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

std::string OutputFile() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/wexil-fuzz-credproc-XXXXXX";
    int fd = mkstemp(tmpl);
    FUZZ_CHECK(fd >= 0);
    close(fd);
    return std::string(tmpl);
  }();
  return path;
}

// What RunCredentialProcess makes of a process that writes `output`.
aws::Outcome<aws::ProvidedCredentials> Run(const std::string& output) {
  const std::string path = OutputFile();
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f);
  FUZZ_CHECK(std::fwrite(output.data(), 1, output.size(), f) == output.size());
  FUZZ_CHECK(std::fclose(f) == 0);
  return aws::RunCredentialProcess("cat " + path);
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
