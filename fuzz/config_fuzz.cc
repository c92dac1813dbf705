// The project-file reader: any bytes as wexil.yml. Besides the sanitizers, checks the reader's
// contract (a failed read leaves the record untouched; an error always has a text) and that a
// file written by generateConfig reads back the values it was made from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "config.h"
#include "fuzz_util.h"
#include "init.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  wexil::configType config;
  wexil::Status st = wexil::parseConfig(text, &config);
  if (!st.ok()) {
    FUZZ_CHECK(config == wexil::configType{});
    FUZZ_CHECK(!st.message().empty());
  }

  // Round trip through the template: three values cut from the input.
  FuzzedDataProvider in(data, size);
  std::string domain = in.ConsumeRandomLengthString(64);
  std::string name = in.ConsumeRandomLengthString(64);
  std::string region = in.ConsumeRandomLengthString(64);
  if (wexil::fuzz::IsYamlPrintable(domain) && wexil::fuzz::IsYamlPrintable(name) &&
      wexil::fuzz::IsYamlPrintable(region)) {
    wexil::configType back;
    wexil::Status rt = wexil::parseConfig(wexil::generateConfig(domain, name, region), &back);
    FUZZ_CHECK(rt.ok());
    FUZZ_CHECK(back.Domain == domain);
    FUZZ_CHECK(back.Name == name);
    FUZZ_CHECK(back.Region == region);
    FUZZ_CHECK(back.Exclude.size() == 3);
  }
  return 0;
}
