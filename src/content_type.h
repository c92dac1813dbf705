// The content type of a site file: fixed choices for the common web extensions, then the
// extension table (built-in rows and the system's type files), then sniffing of the file's
// first bytes by the WHATWG MIME Sniffing rules for a resource without a declared type.
//
// Nothing here prints or ends the process; failures come back as values for the upload loop,
// which prints them.
#ifndef WEXIL_CONTENT_TYPE_H_
#define WEXIL_CONTENT_TYPE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "status.h"

namespace wexil {

// The message printed before the error text when the first read of a file for sniffing fails;
// the file's path follows it directly: kSniffReadFailedMessage + path.
inline constexpr std::string_view kSniffReadFailedMessage =
    "Failed reading start of file to detect content type for ";

// How many bytes of a file the sniffer looks at, at most.
inline constexpr std::size_t kSniffLength = 512;

// The extension of the last element of a "/"-separated path: from its last "." to the end, the
// dot included; empty when the last element holds no ".". "index.html" -> ".html",
// "a.tar.gz" -> ".gz", ".htaccess" -> ".htaccess", "x." -> ".", "README" -> "".
std::string_view PathExtension(std::string_view path);

// The fixed choice for an extension, compared exactly: ".js", ".css", ".htm" and ".html" map to
// "application/javascript", "text/css", "text/html" (no charset). Empty for any other extension.
std::string_view FixedContentType(std::string_view extension);

// Whether `type` is a valid media type: type "/" subtype, both tokens, followed by any number of
// "; name=value" parameters (value a token or a quoted string, names not repeated), a trailing
// ";" allowed, white space allowed around the separators.
bool IsValidMediaType(std::string_view type);

// The extension-to-media-type table: built-in rows, on top of which the system's type files
// enter their rows in the order read, each row replacing an earlier one of the same extension.
class ExtensionTable {
 public:
  // The built-in rows only.
  ExtensionTable();

  // The built-in rows, then each of `type_files` that can be read, in order; files that are
  // absent or unreadable are passed over.
  static ExtensionTable FromTypeFiles(const std::vector<std::string>& type_files);

  // Enters the rows of one type file's contents. Each line is split into fields at white space;
  // a line with fewer than two fields, or whose first field begins with "#", is passed over.
  // Otherwise the first field is a media type and each following field, up to the first that
  // begins with "#", an extension without its dot. A "text/" type without a charset parameter
  // gets "; charset=utf-8" added; a row whose type is not a valid media type is left out.
  void AddTypeFile(std::string_view contents);

  // The type for `extension` (with its dot): the row for the extension as it is, else the row
  // for its lower-case form (ASCII letters), else empty.
  std::string Lookup(std::string_view extension) const;

 private:
  std::unordered_map<std::string, std::string> types_;
};

// The system's type files, in the order they are read: /etc/mime.types,
// /etc/apache2/mime.types, /etc/apache/mime.types.
const std::vector<std::string>& DefaultTypeFiles();

// The table of this process: built-in rows plus DefaultTypeFiles(), read on first use.
const ExtensionTable& SystemExtensionTable();

// The sniffed type of a file whose first bytes (at most kSniffLength are looked at) are `data`.
// Empty data sniffs as "text/plain; charset=utf-8".
std::string_view SniffContentType(std::string_view data);

// The content type that the name of `path` decides: the fixed choice for its extension, else
// the table's answer. Empty when the bytes must decide.
std::string ContentTypeByName(std::string_view path, const ExtensionTable& table);

// Chooses the content type of the site file `path`, already open as `fd`, into *content_type.
// When the name does not decide (ContentTypeByName), reads the file's first kSniffLength bytes
// (fewer for a shorter file, none for an empty one) from its start, sets the file offset back
// to 0 so that the caller can then stream the file from its first byte, and sniffs them. An
// empty file so becomes "text/plain; charset=utf-8". When the name decides, the file is not
// touched.
//
// On a failed read or rewind, returns the error text ("read PATH: <system description>" or
// "seek PATH: <system description>"); the caller shows it after kSniffReadFailedMessage + path
// and a space.
Status DetectContentType(std::string_view path, int fd, std::string* content_type,
                         const ExtensionTable& table = SystemExtensionTable());

}  // namespace wexil

#endif  // WEXIL_CONTENT_TYPE_H_
