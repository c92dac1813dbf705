// The option parser: the input split at NUL bytes into arguments (as a command line reaches
// the process), parsed by the option sets of both commands. Checks the parser's contract and
// that goQuote's text reads back, as a Go string literal, to the bytes it was made from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flags.h"
#include "fuzz_util.h"

namespace {

bool StartsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

void ParseWith(bool deploy, const std::vector<std::string>& args) {
  std::string domain, name, region;
  bool skip = false, autoRegister = false, silent = false;
  wexil::FlagSet set(deploy ? "deploy" : "init");
  if (deploy) {
    set.Bool(&skip, "skip-setup", false, "Assume the infrastructure is all set up.");
    set.Bool(&autoRegister, "auto-register", false, "Register the domain name.");
    set.Bool(&silent, "silent", false, "Limits stdout to errors.");
  } else {
    set.String(&domain, "domain", "", "The domain this site will live at");
    set.String(&name, "name", "", "The name of this project");
    set.String(&region, "region", "us-west-1", "The aws region");
  }
  const std::string usage = set.Usage();
  switch (set.Parse(args)) {
    case wexil::FlagSet::Outcome::kOk:
      FUZZ_CHECK(set.error().empty());
      break;
    case wexil::FlagSet::Outcome::kHelp:
      break;
    case wexil::FlagSet::Outcome::kError: {
      const std::string& e = set.error();
      FUZZ_CHECK(StartsWith(e, "bad flag syntax: ") ||
                 StartsWith(e, "flag provided but not defined: -") ||
                 StartsWith(e, "flag needs an argument: -") || StartsWith(e, "invalid boolean value "));
      break;
    }
  }
  FUZZ_CHECK(set.parsed());
  FUZZ_CHECK(set.Usage() == usage);  // parsing never changes the listing
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      if (i < text.size() || i > start) args.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  ParseWith(false, args);
  ParseWith(true, args);

  std::string quoted = wexil::goQuote(text);
  auto back = wexil::fuzz::GoUnquote(quoted);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == text);
  FUZZ_CHECK(wexil::fuzz::DecodeUtf8(quoted).has_value());  // the quoted form is valid UTF-8
  return 0;
}
