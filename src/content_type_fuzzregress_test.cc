// Inputs found by fuzzing the extension table and the sniffer (fuzz/content_type_fuzz.cc).
#include <string>

#include <gtest/gtest.h>

#include "content_type.h"

namespace wexil {
namespace {

// A type file's "text/" type that ends in ";" (or in a parameter and ";") must not become an
// invalid type when the charset is added: the table either answers a valid media type or
// leaves the row out.
TEST(ContentTypeFuzzRegress, AddedCharsetKeepsTypeValid) {
  const struct {
    const char* line;
    const char* extension;
  } kCases[] = {
      {"text/plain; txt\n", ".txt"},
      {"text/x-log;a=b; log\n", ".log"},
  };
  for (const auto& c : kCases) {
    ExtensionTable table;
    table.AddTypeFile(c.line);
    std::string type = table.Lookup(c.extension);
    if (type.empty()) continue;  // leaving the row out is sound too
    EXPECT_TRUE(IsValidMediaType(type)) << "line " << c.line << " gave " << type;
    EXPECT_NE(type.find("charset=utf-8"), std::string::npos) << "line " << c.line;
  }
}

}  // namespace
}  // namespace wexil
