// The content-type choice: the input as a file's first bytes, as a path, as a media type and as
// the contents of a system type file. Checks that sniffing looks at no more than its window,
// that every answer is a valid media type, that detection from an open file agrees with
// sniffing its bytes and leaves the file at its start, and the extension rules.
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content_type.h"
#include "fuzz_util.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The whitespace-separated fields of every line of `text`.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !IsSpace(text[j])) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

int memfd = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Sniffing.
  std::string_view sniffed = wexil::SniffContentType(text);
  FUZZ_CHECK(!sniffed.empty());
  FUZZ_CHECK(wexil::IsValidMediaType(sniffed));
  if (text.size() > wexil::kSniffLength) {
    FUZZ_CHECK(sniffed == wexil::SniffContentType(text.substr(0, wexil::kSniffLength)));
  }

  // The extension of the input as a path.
  std::string_view ext = wexil::PathExtension(text);
  if (!ext.empty()) {
    FUZZ_CHECK(ext.front() == '.');
    FUZZ_CHECK(text.ends_with(ext));
    FUZZ_CHECK(ext.find('/') == std::string_view::npos);
    FUZZ_CHECK(ext.find('.', 1) == std::string_view::npos);
  }
  std::string_view fixed = wexil::FixedContentType(ext);
  FUZZ_CHECK(fixed.empty() || wexil::IsValidMediaType(fixed));

  (void)wexil::IsValidMediaType(text);

  // The input as a type file on top of the built-in rows: every answer is a valid type, and a
  // text type always names its charset.
  wexil::ExtensionTable table;
  table.AddTypeFile(text);
  std::vector<std::string_view> fields = Fields(text);
  fields.push_back(".html");
  for (std::string_view f : fields) {
    for (const std::string& e : {"." + std::string(f), std::string(f)}) {
      std::string type = table.Lookup(e);
      if (type.empty()) continue;
      FUZZ_CHECK(wexil::IsValidMediaType(type));
      if (type.starts_with("text/")) {  // parameter names compare without regard to case
        std::string lower = type;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        FUZZ_CHECK(lower.find("charset=") != std::string::npos);
      }
    }
  }
  std::string by_name = wexil::ContentTypeByName(text, table);
  FUZZ_CHECK(by_name.empty() || wexil::IsValidMediaType(by_name));

  // Detection from an open file whose name does not decide.
  if (memfd < 0) memfd = memfd_create("wexil-fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(memfd >= 0);
  FUZZ_CHECK(ftruncate(memfd, 0) == 0);
  FUZZ_CHECK(pwrite(memfd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
  FUZZ_CHECK(lseek(memfd, 17, SEEK_SET) == 17);
  std::string detected;
  wexil::Status st = wexil::DetectContentType("site/README", memfd, &detected, table);
  FUZZ_CHECK(st.ok());
  FUZZ_CHECK(detected == sniffed);
  FUZZ_CHECK(lseek(memfd, 0, SEEK_CUR) == 0);
  return 0;
}
