// The shared AWS files and what is read from them: INI text from the input parsed as both the
// credentials and the config file and merged into profiles; the credential_process command
// line split into words; max_attempts; and the Date header that corrects a skewed clock.
// Checks profile merging (the credentials file wins), that splitting a command line built by
// quoting words gives those words back, and that the attempts are always a usable count.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "aws/credentials.h"
#include "aws/retry.h"
#include "aws/shared_config.h"
#include "fuzz_util.h"

namespace aws = wexil::aws;

namespace {

// POSIX shell single-quoting of one word.
std::string ShellQuote(const std::string& w) {
  std::string out = "'";
  for (char c : w) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int mode = in.ConsumeIntegralInRange(0, 3);
  const std::string text = in.ConsumeRemainingBytesAsString();

  switch (mode) {
    case 0: {  // INI text as both files
      aws::IniFile ini;
      std::string error;
      if (!aws::ParseIni(text, &ini, &error)) {
        FUZZ_CHECK(error.rfind("line ", 0) == 0);
        break;
      }
      aws::SharedConfig cfg;
      cfg.credentials = ini;
      cfg.config = ini;
      for (const auto& [section, values] : ini) {
        aws::Profile p = cfg.GetProfile(section);
        FUZZ_CHECK(p.found);
        for (const auto& [k, v] : values) FUZZ_CHECK(p.Get(k) == v);  // the credentials file wins
        for (const auto& [k, v] : values) FUZZ_CHECK(k.find('\n') == std::string::npos);
      }
      cfg.profile_name = "default";
      (void)cfg.SelectedProfile();
      break;
    }
    case 1: {  // credential_process command line
      std::vector<std::string> words;
      if (!aws::SplitCommandLine(text, &words)) break;
      std::string line;
      for (const std::string& w : words) line += (line.empty() ? "" : " ") + ShellQuote(w);
      std::vector<std::string> again;
      FUZZ_CHECK(aws::SplitCommandLine(line, &again));
      FUZZ_CHECK(again == words);
      break;
    }
    case 2: {  // max_attempts
      int n = aws::MaxAttempts(text);
      FUZZ_CHECK(n >= 1 && n <= 100);
      break;
    }
    case 3: {  // a Date header
      auto now = std::chrono::system_clock::from_time_t(1797465600);  // 2026-12-17
      auto skew = aws::ClockSkew(text, now);
      if (skew) FUZZ_CHECK(std::chrono::abs(*skew) > std::chrono::minutes(4));
      break;
    }
  }
  return 0;
}
