#include "content_type.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>

namespace wexil {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// RFC 2045 token characters: printable ASCII except space and the tspecials.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Consumes a token at the front of *s; returns it (empty if none).
std::string_view ConsumeToken(std::string_view* s) {
  std::size_t n = 0;
  while (n < s->size() && IsTokenChar((*s)[n])) ++n;
  std::string_view token = s->substr(0, n);
  s->remove_prefix(n);
  return token;
}

void SkipSpace(std::string_view* s) {
  while (!s->empty() && IsSpace(s->front())) s->remove_prefix(1);
}

// Consumes a quoted string (with backslash escapes) at the front of *s into *value.
bool ConsumeQuoted(std::string_view* s, std::string* value) {
  if (s->empty() || s->front() != '"') return false;
  std::string_view rest = s->substr(1);
  value->clear();
  while (!rest.empty()) {
    char c = rest.front();
    rest.remove_prefix(1);
    if (c == '"') {
      *s = rest;
      return true;
    }
    if (c == '\\') {
      if (rest.empty()) return false;
      c = rest.front();
      rest.remove_prefix(1);
    }
    *value += c;
  }
  return false;  // no closing quote
}

// Parses a media type with its parameters. Returns false when it is not valid; otherwise
// *has_charset tells whether it has a charset parameter (whatever its value).
bool ParseMediaType(std::string_view v, bool* has_charset) {
  *has_charset = false;
  std::string_view base = v.substr(0, v.find(';'));
  std::string_view params = v.substr(base.size());
  SkipSpace(&base);
  while (!base.empty() && IsSpace(base.back())) base.remove_suffix(1);
  if (ConsumeToken(&base).empty()) return false;
  if (base.empty() || base.front() != '/') return false;
  base.remove_prefix(1);
  if (ConsumeToken(&base).empty() || !base.empty()) return false;

  std::set<std::string> seen;
  while (true) {
    SkipSpace(&params);
    if (params.empty()) return true;
    if (params.front() != ';') return false;
    params.remove_prefix(1);
    SkipSpace(&params);
    if (params.empty()) return true;  // a trailing ";"
    std::string name = AsciiLower(ConsumeToken(&params));
    if (name.empty()) return false;
    SkipSpace(&params);
    if (params.empty() || params.front() != '=') return false;
    params.remove_prefix(1);
    SkipSpace(&params);
    std::string value;
    if (!params.empty() && params.front() == '"') {
      if (!ConsumeQuoted(&params, &value)) return false;
    } else {
      value = std::string(ConsumeToken(&params));
      if (value.empty()) return false;
    }
    if (!seen.insert(name).second) return false;  // a repeated parameter
    if (name == "charset") *has_charset = true;
  }
}

// Reads the file at `path` into *contents; false when it cannot be opened or read in full.
bool ReadWholeFile(const std::string& path, std::string* contents) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  contents->clear();
  char buffer[8192];
  bool ok = true;
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    contents->append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return ok;
}

struct BuiltinRow {
  const char* extension;
  const char* type;
};

constexpr BuiltinRow kBuiltinRows[] = {
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpg", "image/jpeg"},
    {".js", "application/x-javascript"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".xml", "text/xml; charset=utf-8"},
};

// ---- Sniffing ----

// The leading white space of the sniffing rules: tab, line feed, form feed, carriage return,
// space (no vertical tab).
bool IsSniffSpace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ';
}

enum class SigKind {
  kHtml,    // after leading white space, the pattern (letters without regard to case), then
            // a space or ">"
  kMasked,  // (data[i] & mask[i]) == pattern[i] for every i; optionally after white space
  kExact,   // data starts with the pattern
  kMp4,     // the ISO base media file "ftyp" box with an "mp4" brand
  kText,    // no binary byte after the leading white space
};

struct Signature {
  SigKind kind;
  std::string_view pattern;
  std::string_view mask;  // kMasked only; as long as the pattern
  bool skip_space;        // kMasked only
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

constexpr Signature Html(std::string_view p) { return {SigKind::kHtml, p, {}, true, kHtmlType}; }
constexpr Signature Exact(std::string_view p, std::string_view t) {
  return {SigKind::kExact, p, {}, false, t};
}
constexpr Signature Masked(std::string_view p, std::string_view m, std::string_view t,
                           bool skip_space = false) {
  return {SigKind::kMasked, p, m, skip_space, t};
}

// In the order in which they are tried; the first that matches decides.
constexpr Signature kSignatures[] = {
    Html("<!DOCTYPE HTML"),
    Html("<HTML"),
    Html("<HEAD"),
    Html("<SCRIPT"),
    Html("<IFRAME"),
    Html("<H1"),
    Html("<DIV"),
    Html("<FONT"),
    Html("<TABLE"),
    Html("<A"),
    Html("<STYLE"),
    Html("<TITLE"),
    Html("<B"),
    Html("<BODY"),
    Html("<BR"),
    Html("<P"),
    Html("<!--"),
    Masked("<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8", true),
    Exact("%PDF-", "application/pdf"),
    Exact("%!PS-Adobe-", "application/postscript"),
    Masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    Masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    Masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"),
    Exact("GIF87a", "image/gif"),
    Exact("GIF89a", "image/gif"),
    Exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    Exact("\xFF\xD8\xFF", "image/jpeg"),
    Exact("BM", "image/bmp"),
    Masked("RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"),
    Exact("\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"),
    Masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"),
    Masked("FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/aiff"),
    Exact(".snd", "audio/basic"),
    Exact("OggS\x00"sv, "application/ogg"),
    Exact("MThd\x00\x00\x00\x06"sv, "audio/midi"),
    Exact("ID3", "audio/mpeg"),
    Masked("RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "video/avi"),
    // 34 bytes of any value, then "LP".
    Masked(std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
           std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 36),
           "application/vnd.ms-fontobject"),
    Exact("\x00\x01\x00\x00"sv, "application/font-ttf"),
    Exact("OTTO", "application/font-off"),
    Exact("ttcf", "application/font-cff"),
    Exact("wOFF", "application/font-woff"),
    Exact("\x1A\x45\xDF\xA3", "video/webm"),
    Exact("Rar \x1A\x07\x00"sv, "application/x-rar-compressed"),
    Exact("PK\x03\x04", "application/zip"),
    Exact("\x1F\x8B\x08", "application/x-gzip"),
    {SigKind::kMp4, {}, {}, false, "video/mp4"},
    {SigKind::kText, {}, {}, false, "text/plain; charset=utf-8"},
};

bool MatchHtml(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size() + 1) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char p = pattern[i];
    char d = data[i];
    if (p >= 'A' && p <= 'Z') d = static_cast<char>(d & 0xDF);  // upper-case a letter
    if (d != p) return false;
  }
  char next = data[pattern.size()];
  return next == ' ' || next == '>';
}

bool MatchMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    auto d = static_cast<unsigned char>(data[i]);
    auto m = static_cast<unsigned char>(mask[i]);
    if ((d & m) != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

std::uint32_t BigEndian32(std::string_view b) {
  return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(b[3])};
}

bool MatchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint64_t box_size = BigEndian32(data);
  if (box_size % 4 != 0 || box_size > data.size()) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::uint64_t at = 8; at < box_size; at += 4) {
    if (at == 12) continue;  // the version of the major brand, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

bool MatchText(std::string_view data) {
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view PathExtension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::string_view FixedContentType(std::string_view extension) {
  if (extension == ".js") return "application/javascript";
  if (extension == ".css") return "text/css";
  if (extension == ".htm" || extension == ".html") return "text/html";
  return {};
}

bool IsValidMediaType(std::string_view type) {
  bool has_charset;
  return ParseMediaType(type, &has_charset);
}

ExtensionTable::ExtensionTable() {
  for (const BuiltinRow& row : kBuiltinRows) types_[row.extension] = row.type;
}

ExtensionTable ExtensionTable::FromTypeFiles(const std::vector<std::string>& type_files) {
  ExtensionTable table;
  for (const std::string& file : type_files) {
    std::string contents;
    if (ReadWholeFile(file, &contents)) table.AddTypeFile(contents);
  }
  return table;
}

void ExtensionTable::AddTypeFile(std::string_view contents) {
  while (!contents.empty()) {
    std::size_t eol = contents.find('\n');
    std::string_view line = contents.substr(0, eol);
    contents.remove_prefix(eol == std::string_view::npos ? contents.size() : eol + 1);

    std::vector<std::string_view> fields;
    while (true) {
      SkipSpace(&line);
      if (line.empty()) break;
      std::size_t n = 0;
      while (n < line.size() && !IsSpace(line[n])) ++n;
      fields.push_back(line.substr(0, n));
      line.remove_prefix(n);
    }
    if (fields.size() < 2 || fields[0].front() == '#') continue;

    std::string type(fields[0]);
    bool has_charset;
    if (!ParseMediaType(type, &has_charset)) continue;
    if (type.starts_with("text/") && !has_charset) {
      // A trailing ";" (the only empty parameter a valid type can hold) goes before the charset.
      if (type.back() == ';') type.pop_back();
      type += "; charset=utf-8";
    }
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (fields[i].front() == '#') break;
      types_["." + std::string(fields[i])] = type;
    }
  }
}

std::string ExtensionTable::Lookup(std::string_view extension) const {
  auto it = types_.find(std::string(extension));
  if (it == types_.end()) it = types_.find(AsciiLower(extension));
  return it == types_.end() ? std::string() : it->second;
}

const std::vector<std::string>& DefaultTypeFiles() {
  static const std::vector<std::string> files = {
      "/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"};
  return files;
}

const ExtensionTable& SystemExtensionTable() {
  static const ExtensionTable table = ExtensionTable::FromTypeFiles(DefaultTypeFiles());
  return table;
}

std::string_view SniffContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
  std::size_t first_non_space = 0;
  while (first_non_space < data.size() &&
         IsSniffSpace(static_cast<unsigned char>(data[first_non_space]))) {
    ++first_non_space;
  }
  std::string_view after_space = data.substr(first_non_space);
  for (const Signature& sig : kSignatures) {
    bool match = false;
    switch (sig.kind) {
      case SigKind::kHtml:
        match = MatchHtml(after_space, sig.pattern);
        break;
      case SigKind::kMasked:
        match = MatchMasked(sig.skip_space ? after_space : data, sig.pattern, sig.mask);
        break;
      case SigKind::kExact:
        match = data.starts_with(sig.pattern);
        break;
      case SigKind::kMp4:
        match = MatchMp4(data);
        break;
      case SigKind::kText:
        match = MatchText(after_space);
        break;
    }
    if (match) return sig.type;
  }
  return "application/octet-stream";
}

std::string ContentTypeByName(std::string_view path, const ExtensionTable& table) {
  std::string_view extension = PathExtension(path);
  std::string_view fixed = FixedContentType(extension);
  if (!fixed.empty()) return std::string(fixed);
  return table.Lookup(extension);
}

Status DetectContentType(std::string_view path, int fd, std::string* content_type,
                         const ExtensionTable& table) {
  *content_type = ContentTypeByName(path, table);
  if (!content_type->empty()) return Status::OK();

  // One pass over the first bytes. A regular file delivers them in one read; the loop only
  // guards against short reads, so the bytes seen are the file's first ones either way.
  char buffer[kSniffLength];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    ssize_t n = pread(fd, buffer + got, sizeof buffer - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error("read " + std::string(path) + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) < 0) {
    return Status::Error("seek " + std::string(path) + ": " + std::strerror(errno));
  }
  *content_type = std::string(SniffContentType(std::string_view(buffer, got)));
  return Status::OK();
}

}  // namespace wexil
