// The site file list: the relative, "/"-separated paths of every file below the site's
// directory that no exclusion pattern matches, in walk order (byte-wise name order, depth first,
// a directory's contents where its name sorts), never following a symbolic link.
//
// Nothing here prints or ends the process; the caller prints the walk error lines handed to it
// and ends the run on a faulty pattern.
#ifndef WEXIL_SITE_FILES_H_
#define WEXIL_SITE_FILES_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace re2 {
class RE2;
}

namespace wexil {

// The message printed before the pattern's error text when an exclusion pattern is faulty.
inline constexpr std::string_view kInvalidExcludeRegexMessage = "Invalid exclude regex";

// The line printed for an entry that the walk could not examine: "walk error [" + error_text +
// "]\n". It goes out through the progress output, so it is muted with it.
std::string WalkErrorLine(std::string_view error_text);

// Whether `s` is well-formed UTF-8 (no stray or cut-off sequence, overlong form, surrogate or
// code point above U+10FFFF). S3 object keys must be.
bool IsValidUtf8(std::string_view s);

// The error text of a pattern that does not compile, in the form
// "error parsing regexp: " + reason + ": `" + the part of the pattern at fault + "`".
// Empty when the pattern compiles.
std::string PatternErrorText(std::string_view pattern);

// The exclusion patterns of a project, in their written order. Each pattern is compiled the
// first time it is tried against a path, and only then found faulty; a pattern that is never
// tried is never reported. Patterns are unanchored searches: "^" and "$" match at the start and
// end of the whole path only, "." does not match a new line, case matters unless the pattern
// says otherwise. A byte of a path that is not valid UTF-8 matches as U+FFFD would, so "." and
// negated classes match it.
class ExcludePatterns {
 public:
  explicit ExcludePatterns(std::vector<std::string> patterns);
  ~ExcludePatterns();
  ExcludePatterns(const ExcludePatterns&) = delete;
  ExcludePatterns& operator=(const ExcludePatterns&) = delete;

  // Tries the patterns in order against `path` up to the first that matches, and sets
  // *excluded to whether one did. When a pattern tried does not compile, returns its
  // PatternErrorText (and *excluded is false).
  Status Excludes(std::string_view path, bool* excluded);

 private:
  struct Entry;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// Receives each line that the collection prints, complete with its line break.
using WalkLineSink = std::function<void(const std::string& line)>;

// Walks the tree below `root` (the site's directory; "." in a run) and appends to *files the
// path, relative to `root`, of every entry that is a regular file or a symbolic link and that
// no pattern of `exclude` matches, in walk order. Directories are walked, never listed, never
// tested. Entries are taken in ascending byte order of their names; a directory's whole
// contents come right where its name sorts.
//
// - A symbolic link is never followed by the walk: it is listed under its own path whether it
//   points to a file, a directory or nowhere. A link whose target is a named pipe, socket or
//   device is passed over like such an entry itself.
// - Named pipes, sockets and device files are passed over silently: they are never opened, and
//   opening a pipe would wait for a writer.
// - A directory that cannot be opened or read contributes no paths, silently.
// - An entry whose status cannot be read is passed over, and `on_line` (if set) gets
//   WalkErrorLine("lstat PATH: <system description>") at that point of the walk.
//
// Returns the PatternErrorText of the first faulty pattern that is tried; the walk stops there
// and the caller ends the run with kInvalidExcludeRegexMessage, a space and the text.
Status CollectSiteFiles(const std::vector<std::string>& exclude, std::vector<std::string>* files,
                        const WalkLineSink& on_line = {}, const std::string& root = ".");

}  // namespace wexil

#endif  // WEXIL_SITE_FILES_H_
