#include "content_type.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace wexil {
namespace {

using namespace std::string_literals;

// Makes printable test names and failure messages out of arbitrary bytes.
std::string Escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

struct SniffCase {
  const char* name;
  std::string data;
  std::string type;
};

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

// An ISO media file header: a box of `size` bytes, "ftyp", then the given 4-byte brands, padded
// with zero bytes to `total` bytes.
std::string Ftyp(uint32_t size, std::vector<std::string> brands, std::size_t total) {
  std::string d;
  d += static_cast<char>(size >> 24);
  d += static_cast<char>(size >> 16);
  d += static_cast<char>(size >> 8);
  d += static_cast<char>(size);
  d += "ftyp";
  for (const auto& b : brands) d += b;
  d.resize(total, '\0');
  return d;
}

// 34 arbitrary bytes, then "LP", as an embedded OpenType font carries them.
std::string Eot(char at34 = 'L', char at35 = 'P') {
  std::string d(34, 'x');
  d += at34;
  d += at35;
  d += "zz";
  return d;
}

TEST(SniffContentType, OneRowPerSignature) {
  const std::vector<SniffCase> cases = {
      // Every HTML tag, after white space, followed by a space or ">", any letter case.
      {"doctype", "<!DOCTYPE HTML>", kHtml},
      {"doctype_lower", "<!doctype html>", kHtml},
      {"html", "<HTML>", kHtml},
      {"head", "<head>", kHtml},
      {"script", "<Script >", kHtml},
      {"iframe", "<iframe>", kHtml},
      {"h1", "<h1>Title</h1>", kHtml},
      {"div", "<div>", kHtml},
      {"font", "<font>", kHtml},
      {"table", "<table>", kHtml},
      {"a", "<a href=x>", kHtml},
      {"style", "<style>", kHtml},
      {"title", "<title>", kHtml},
      {"b", "<b>", kHtml},
      {"body", "<body>", kHtml},
      {"br", "<br>", kHtml},
      {"p", "<p>", kHtml},
      {"comment", "<!-- x -->", kHtml},
      {"html_after_space", " \t\r\n\f<html>", kHtml},
      {"html_tag_without_terminator_is_text", "<html", kText},
      {"html_other_terminator_is_text", "<html/>", kText},
      {"unknown_tag_is_text", "<section>", kText},
      {"comment_needs_terminator", "<!--x-->", kText},
      {"vertical_tab_is_no_leading_space", "\v<html>", kBinary},
      // XML, after white space.
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml_after_space", "\n  <?xml", "text/xml; charset=utf-8"},
      {"xml_is_case_sensitive", "<?XML", kText},
      // Exact starts.
      {"pdf", "%PDF-1.4\n", "application/pdf"},
      {"pdf_after_space_is_text", " %PDF-1.4", kText},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      // Byte order marks, with at least 4 bytes.
      {"utf16be", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf16le", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf8_bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"utf16be_too_short", "\xFE\xFF\x00"s, kBinary},
      // Images.
      {"gif87", "GIF87a....", "image/gif"},
      {"gif89", "GIF89a\x01\x00"s, "image/gif"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"bmp", "BM\x00\x00"s, "image/bmp"},
      {"webp", "RIFF\x01\x02\x03\x04WEBPVP8 "s, "image/webp"},
      {"ico", "\x00\x00\x01\x00\x01"s, "image/vnd.microsoft.icon"},
      // Audio and video.
      {"wave", "RIFF\xFF\xFF\x00\x00WAVEfmt "s, "audio/wave"},
      {"aiff", "FORM\x00\x00\x10\x00" "AIFFCOMM"s, "audio/aiff"},
      {"basic", ".snd\x00\x00"s, "audio/basic"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"ogg_needs_zero_byte", "OggS\x01"s, kBinary},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"midi_wrong_length", "MThd\x00\x00\x00\x07"s, kBinary},
      {"mp3", "ID3\x03\x00"s, "audio/mpeg"},
      {"avi", "RIFF\x00\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"riff_other", "RIFF\x00\x00\x00\x00WAVX"s, kBinary},
      // Fonts.
      {"eot", Eot(), "application/vnd.ms-fontobject"},
      {"eot_other_letters", Eot('L', 'Q'), kText},
      {"eot_too_short", std::string(34, 'x') + "L", kText},
      {"ttf", "\x00\x01\x00\x00\x00"s, "application/font-ttf"},
      {"otf", "OTTO\x00"s, "application/font-off"},
      {"ttc", "ttcf\x00"s, "application/font-cff"},
      {"woff", "wOFF\x00"s, "application/font-woff"},
      // Archives and video.
      {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"rar", "Rar \x1A\x07\x00\x01"s, "application/x-rar-compressed"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"gzip_other_method", "\x1F\x8B\x07\x00"s, kBinary},
      // MP4: an "ftyp" box whose brands (not the version at offset 12) include an "mp4" one.
      {"mp4_major_brand", Ftyp(16, {"mp42", "\x00\x00\x00\x00"s}, 16), "video/mp4"},
      {"mp4_compatible_brand", Ftyp(24, {"isom", "\x00\x00\x02\x00"s, "iso2", "mp41"}, 40),
       "video/mp4"},
      {"mp4_only_as_version", Ftyp(16, {"isom", "mp41"}, 16), kBinary},
      {"mp4_brand_beyond_box", Ftyp(16, {"isom", "\x00\x00\x00\x00"s, "mp41"}, 20), kBinary},
      {"mp4_box_longer_than_data", Ftyp(64, {"mp42"}, 40), kBinary},
      {"mp4_box_size_not_multiple_of_4", Ftyp(18, {"mp42"}, 20), kBinary},
      {"mp4_too_short", Ftyp(8, {}, 8), kBinary},
      // Text and the rest.
      {"text", "hello, world\n", kText},
      {"text_escape_byte_allowed", "a\x1B[0m", kText},
      {"text_with_nul", "a\x00" "b"s, kBinary},
      {"text_with_vertical_tab", "a\vb", kBinary},
      {"text_with_0x1f", "a\x1F", kBinary},
      {"utf8_text", "gr\xC3\xBC\xC3\x9F", kText},
      {"empty", "", kText},
      {"only_space", " \n\t", kText},
  };
  for (const SniffCase& c : cases) {
    EXPECT_EQ(SniffContentType(c.data), c.type) << "case " << c.name << ": " << Escaped(c.data);
  }
}

TEST(SniffContentType, TriesTheSignaturesInOrder) {
  const std::vector<SniffCase> cases = {
      // Each of these matches two signatures; the earlier one decides.
      {"bmp_before_eot", "BM" + std::string(32, 'x') + "LP", "image/bmp"},
      {"eot_before_otf", "OTTO" + std::string(30, 'x') + "LP", "application/vnd.ms-fontobject"},
      {"ogg_before_text_rule", "OggS\x00 text"s, "application/ogg"},
  };
  for (const SniffCase& c : cases) {
    EXPECT_EQ(SniffContentType(c.data), c.type) << "case " << c.name << ": " << Escaped(c.data);
  }
}

TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  EXPECT_EQ(SniffContentType(text + "\x00"s), kText);
  text[511] = '\0';
  EXPECT_EQ(SniffContentType(text), kBinary);
}

TEST(PathExtension, TakesTheLastDotOfTheLastElement) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", ".html"}, {"archive.tar.gz", ".gz"}, {".htaccess", ".htaccess"},
      {"name.", "."},          {"README", ""},            {"css/site.css", ".css"},
      {"a.d/README", ""},      {"a.d/.nojekyll", ".nojekyll"}, {"", ""},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(PathExtension(path), ext) << path;
}

TEST(ContentTypeByName, FixedChoicesThenTheBuiltInRows) {
  const ExtensionTable builtin;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html"},
      {"a.htm", "text/html"},
      {"style.css", "text/css"},
      {"app.js", "application/javascript"},
      // Not the exact fixed extensions: the table, by lower-case form.
      {"INDEX.HTML", "text/html; charset=utf-8"},
      {"STYLE.CSS", "text/css; charset=utf-8"},
      {"app.JS", "application/x-javascript"},
      {"a.Htm", "text/html; charset=utf-8"},
      {"logo.PNG", "image/png"},
      {"x.gif", "image/gif"},
      {"x.jpg", "image/jpeg"},
      {"x.pdf", "application/pdf"},
      {"x.svg", "image/svg+xml"},
      {"x.xml", "text/xml; charset=utf-8"},
      // Undecided by the name.
      {"photo.jpeg", ""},
      {"README", ""},
      {".nojekyll", ""},
      {"name.", ""},
      {"html", ""},
  };
  for (const auto& [path, type] : cases) {
    EXPECT_EQ(ContentTypeByName(path, builtin), type) << path;
  }
}

TEST(IsValidMediaType, FollowsTheMediaTypeGrammar) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"text/html", true},
      {"application/vnd.ms-excel", true},
      {"image/svg+xml", true},
      {"text/html; charset=utf-8", true},
      {"text/html;charset=utf-8;", true},
      {"text/plain; name=\"a b;c\"", true},
      {"text/plain; a=1; b=2", true},
      {"text", false},
      {"text/", false},
      {"/html", false},
      {"text/html/x", false},
      {"te(xt/html", false},
      {"text/h@ml", false},
      {"text/html; charset", false},
      {"text/html; =utf-8", false},
      {"text/html; charset=", false},
      {"text/html; a=1; A=2", false},
      {"text/plain; name=\"open", false},
      {"text/html charset=utf-8", false},
      {"", false},
  };
  for (const auto& [type, valid] : cases) EXPECT_EQ(IsValidMediaType(type), valid) << type;
}

TEST(ExtensionTable, EntersTheRowsOfATypeFile) {
  ExtensionTable table;
  table.AddTypeFile(
      "# a comment line\n"
      "#text/x-commented cmt\n"
      "text/x-foo\tfoo FOO2 # a comment: bar\n"
      "application/json json\n"
      "text/plain;charset=latin1 latin\n"
      "text/plain;charset=\"\" emptycs\n"
      "bogus nodot\n"
      "bad/type/x bad\n"
      "single-field-line\n"
      "application/javascript js\n"
      "\r\n"
      "text/markdown md markdown\r\n"
      "application/x-later md\n"
      "   image/x-indented   ind  \n"
      "text/x-semi; semi\n"
      "text/x-semi2;a=b; semi2\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".foo", "text/x-foo; charset=utf-8"},
      {".FOO", "text/x-foo; charset=utf-8"},  // by its lower-case form
      {".FOO2", "text/x-foo; charset=utf-8"},
      {".bar", ""},  // after a "#" field
      {".cmt", ""},  // a line whose first field begins with "#"
      {".json", "application/json"},
      {".latin", "text/plain;charset=latin1"},
      {".emptycs", "text/plain;charset=\"\""},  // has a charset parameter, if empty
      {".nodot", ""},  // not a media type
      {".bad", ""},
      {".js", "application/javascript"},  // replaces the built-in row
      {".JS", "application/javascript"},
      {".markdown", "text/markdown; charset=utf-8"},
      {".md", "application/x-later"},  // a later line replaces an earlier one
      {".ind", "image/x-indented"},
      {".semi", "text/x-semi; charset=utf-8"},  // no empty parameter before the charset
      {".semi2", "text/x-semi2;a=b; charset=utf-8"},
      {".png", "image/png"},  // built-in rows stay
  };
  for (const auto& [ext, type] : cases) EXPECT_EQ(table.Lookup(ext), type) << ext;
}

TEST(ExtensionTable, LooksUpTheExtensionAsItIsBeforeItsLowerCase) {
  ExtensionTable table;
  table.AddTypeFile("image/x-upper XYZ\nimage/x-lower xyz\n");
  EXPECT_EQ(table.Lookup(".XYZ"), "image/x-upper");
  EXPECT_EQ(table.Lookup(".xyz"), "image/x-lower");
  EXPECT_EQ(table.Lookup(".Xyz"), "image/x-lower");
  ExtensionTable upper_only;
  upper_only.AddTypeFile("image/x-upper ABC\n");
  EXPECT_EQ(upper_only.Lookup(".ABC"), "image/x-upper");
  EXPECT_EQ(upper_only.Lookup(".abc"), "");
}

TEST(ExtensionTable, ReadsTheTypeFilesInOrderAndPassesOverMissingOnes) {
  testing::TempDir dir;
  dir.Write("first.types", "text/x-one one both\napplication/x-js js\n");
  dir.Write("second.types", "application/x-both both\n");
  const std::string first = (dir.path() / "first.types").string();
  const std::string second = (dir.path() / "second.types").string();
  const std::string missing = (dir.path() / "missing.types").string();

  ExtensionTable table = ExtensionTable::FromTypeFiles({missing, first, dir.path().string(), second});
  EXPECT_EQ(table.Lookup(".one"), "text/x-one; charset=utf-8");
  EXPECT_EQ(table.Lookup(".both"), "application/x-both");
  EXPECT_EQ(ContentTypeByName("app.JS", table), "application/x-js");
  EXPECT_EQ(ContentTypeByName("app.js", table), "application/javascript");  // fixed choice

  ExtensionTable reversed = ExtensionTable::FromTypeFiles({second, first});
  EXPECT_EQ(reversed.Lookup(".both"), "text/x-one; charset=utf-8");

  ExtensionTable none = ExtensionTable::FromTypeFiles({missing});
  EXPECT_EQ(none.Lookup(".one"), "");
  EXPECT_EQ(none.Lookup(".js"), "application/x-javascript");
}

TEST(DefaultTypeFiles, AreTheThreeSystemFilesInOrder) {
  EXPECT_EQ(DefaultTypeFiles(), (std::vector<std::string>{
                                    "/etc/mime.types", "/etc/apache2/mime.types",
                                    "/etc/apache/mime.types"}));
}

// An open file that closes itself.
class OpenFile {
 public:
  explicit OpenFile(const std::filesystem::path& p) : fd_(open(p.c_str(), O_RDONLY)) {}
  ~OpenFile() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(DetectContentType, SniffsUndecidedFilesAndRewinds) {
  testing::TempDir dir;
  // Binary only after the first 512 bytes: still text.
  std::string content = std::string(600, 'x');
  content[550] = '\0';
  dir.Write("LICENSE", content);
  OpenFile f(dir.path() / "LICENSE");
  ASSERT_GE(f.fd(), 0);
  char skip[7];
  ASSERT_EQ(read(f.fd(), skip, sizeof skip), 7);  // the offset is not at the start

  std::string type;
  Status s = DetectContentType("LICENSE", f.fd(), &type, ExtensionTable());
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(type, kText);
  EXPECT_EQ(lseek(f.fd(), 0, SEEK_CUR), 0);
  EXPECT_EQ(ReadAll(f.fd()), content);
}

TEST(DetectContentType, EmptyUndecidedFileIsEmptyText) {
  testing::TempDir dir;
  dir.Write(".nojekyll", "");
  OpenFile f(dir.path() / ".nojekyll");
  std::string type;
  Status s = DetectContentType(".nojekyll", f.fd(), &type, ExtensionTable());
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(type, kText);
}

TEST(DetectContentType, SniffsBinaryContent) {
  testing::TempDir dir;
  dir.Write("blob.unknownext", "\x01\x02\x00\x03"s);
  OpenFile f(dir.path() / "blob.unknownext");
  std::string type;
  ASSERT_TRUE(DetectContentType("blob.unknownext", f.fd(), &type, ExtensionTable()).ok());
  EXPECT_EQ(type, kBinary);
}

TEST(DetectContentType, LeavesTheFileAloneWhenTheNameDecides) {
  // An invalid descriptor: any read of it would fail.
  std::string type;
  Status s = DetectContentType("css/site.css", -1, &type, ExtensionTable());
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(type, "text/css");
  s = DetectContentType("empty.PNG", -1, &type, ExtensionTable());
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(type, "image/png");
}

TEST(DetectContentType, ReportsAFailedRead) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "d");
  std::filesystem::create_directory_symlink("d", dir.path() / "dirlink");
  OpenFile f(dir.path() / "dirlink");  // a directory opens for reading, but reads fail
  ASSERT_GE(f.fd(), 0);
  std::string type;
  Status s = DetectContentType("dirlink", f.fd(), &type, ExtensionTable());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "read dirlink: Is a directory");
  EXPECT_EQ(kSniffReadFailedMessage, "Failed reading start of file to detect content type for ");
}

}  // namespace
}  // namespace wexil
