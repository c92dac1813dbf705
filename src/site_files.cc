#include "site_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <re2/re2.h>

namespace wexil {
namespace {

// The length of the well-formed UTF-8 sequence at the front of `s`, or 0 when its first byte
// does not start one (a stray continuation byte, an overlong form, a surrogate, a code point
// above U+10FFFF, a cut-off sequence).
std::size_t Utf8SequenceLength(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  unsigned char b = byte(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The offset of the first byte of `s` that is not part of well-formed UTF-8, or npos.
std::size_t FirstInvalidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

// The text that a path is matched as: the path itself when it is well-formed UTF-8, else a
// copy in which every byte outside a well-formed sequence stands as U+FFFD. RE2 matches nothing
// at such a byte (not even "."), which would let "^.*\.tmp$" miss a name that is not UTF-8.
std::string_view MatchText(std::string_view path, std::string* buffer) {
  std::size_t bad = FirstInvalidUtf8(path);
  if (bad == std::string_view::npos) return path;
  buffer->assign(path.substr(0, bad));
  for (std::size_t i = bad; i < path.size();) {
    std::size_t n = Utf8SequenceLength(path.substr(i));
    if (n == 0) {
      buffer->append("\xEF\xBF\xBD");
      ++i;
    } else {
      buffer->append(path.substr(i, n));
      i += n;
    }
  }
  return *buffer;
}

// The reason that reads in the error text for each way a pattern can be faulty.
const char* Reason(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape: return "invalid escape sequence";
    case RE2::ErrorBadCharClass: return "invalid character class";
    case RE2::ErrorBadCharRange: return "invalid character class range";
    case RE2::ErrorMissingBracket: return "missing closing ]";
    case RE2::ErrorMissingParen: return "missing closing )";
    case RE2::ErrorUnexpectedParen: return "unexpected )";
    case RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize: return "invalid repeat count";
    case RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8: return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture: return "invalid named capture";
    case RE2::ErrorPatternTooLarge: return "expression too large";
    default: return "regexp/syntax: internal error";
  }
}

// The error text of a compiled pattern that is not ok().
std::string ErrorText(const RE2& re, std::string_view pattern) {
  std::string fragment;
  switch (re.error_code()) {
    case RE2::ErrorBadUTF8: {
      // RE2 names no fragment here; the rest of the pattern from its first bad byte does.
      std::size_t bad = FirstInvalidUtf8(pattern);
      fragment = std::string(bad == std::string_view::npos ? pattern : pattern.substr(bad));
      break;
    }
    case RE2::ErrorPatternTooLarge:
    case RE2::ErrorInternal:
      fragment = std::string(pattern);
      break;
    default:
      fragment = re.error_arg();
  }
  return "error parsing regexp: " + std::string(Reason(re.error_code())) + ": `" + fragment + "`";
}

std::unique_ptr<RE2> Compile(std::string_view pattern) {
  // Default options: UTF-8, case-sensitive, "^"/"$" at the ends of the text only, "." not
  // matching a new line, Perl classes and non-greedy operators on.
  RE2::Options options;
  options.set_log_errors(false);
  return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

// Walks the tree below one directory, held open as `root_fd`. Each directory is open only while
// its names are read: every entry is then reached by its path from the top, so the number of
// open files does not grow with the depth of the tree (a walk that kept one open per level
// would lose every directory nested deeper than the open-file limit).
class Walker {
 public:
  Walker(int root_fd, ExcludePatterns* patterns, std::vector<std::string>* files,
         const WalkLineSink& on_line)
      : root_fd_(root_fd), patterns_(patterns), files_(files), on_line_(on_line) {}

  // Walks the directory open as `fd` (taking it over) whose entries' paths begin with `prefix`.
  Status WalkDir(int fd, const std::string& prefix) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      return Status::OK();
    }
    std::vector<std::string> names;
    bool read_failed = false;
    while (true) {
      errno = 0;
      dirent* entry = readdir(dir);
      if (entry == nullptr) {
        read_failed = errno != 0;
        break;
      }
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(dir);
    // A directory that cannot be read in full contributes nothing.
    if (read_failed) return Status::OK();
    std::sort(names.begin(), names.end());  // std::string orders bytes as unsigned
    for (const std::string& name : names) {
      Status status = Visit(prefix + name);
      if (!status.ok()) return status;
    }
    return Status::OK();
  }

 private:
  Status Visit(const std::string& path) {
    struct stat st;
    if (fstatat(root_fd_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (on_line_) on_line_(WalkErrorLine("lstat " + path + ": " + std::strerror(errno)));
      return Status::OK();
    }
    if (S_ISDIR(st.st_mode)) {
      int fd = openat(root_fd_, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        // A directory that may not be read contributes nothing; any other failure (a path
        // too long to open, no file descriptor left) is told, not passed over in silence.
        if (errno != EACCES && on_line_) {
          on_line_(WalkErrorLine("open " + path + ": " + std::strerror(errno)));
        }
        return Status::OK();
      }
      return WalkDir(fd, path + "/");
    }
    if (S_ISLNK(st.st_mode)) {
      // Look at the target, without opening it, only to pass over a pipe, socket or device.
      struct stat target;
      if (fstatat(root_fd_, path.c_str(), &target, 0) == 0 && !S_ISREG(target.st_mode) &&
          !S_ISDIR(target.st_mode)) {
        return Status::OK();
      }
    } else if (!S_ISREG(st.st_mode)) {
      return Status::OK();  // a named pipe, socket or device
    }
    bool excluded = false;
    Status status = patterns_->Excludes(path, &excluded);
    if (status.ok() && !excluded) files_->push_back(path);
    return status;
  }

  int root_fd_;
  ExcludePatterns* patterns_;
  std::vector<std::string>* files_;
  const WalkLineSink& on_line_;
};

}  // namespace

bool IsValidUtf8(std::string_view s) { return FirstInvalidUtf8(s) == std::string_view::npos; }

std::string WalkErrorLine(std::string_view error_text) {
  return "walk error [" + std::string(error_text) + "]\n";
}

std::string PatternErrorText(std::string_view pattern) {
  std::unique_ptr<RE2> re = Compile(pattern);
  return re->ok() ? std::string() : ErrorText(*re, pattern);
}

struct ExcludePatterns::Entry {
  std::string pattern;
  std::unique_ptr<RE2> re;  // null until first tried
  std::string error;        // set when `re` does not compile
};

ExcludePatterns::ExcludePatterns(std::vector<std::string> patterns) {
  for (std::string& p : patterns) {
    entries_.push_back(std::make_unique<Entry>());
    entries_.back()->pattern = std::move(p);
  }
}

ExcludePatterns::~ExcludePatterns() = default;

Status ExcludePatterns::Excludes(std::string_view path, bool* excluded) {
  *excluded = false;
  std::string buffer;
  std::string_view text = MatchText(path, &buffer);
  for (const auto& entry : entries_) {
    if (entry->re == nullptr) {
      entry->re = Compile(entry->pattern);
      if (!entry->re->ok()) entry->error = ErrorText(*entry->re, entry->pattern);
    }
    if (!entry->error.empty()) return Status::Error(entry->error);
    if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *entry->re)) {
      *excluded = true;
      return Status::OK();
    }
  }
  return Status::OK();
}

Status CollectSiteFiles(const std::vector<std::string>& exclude, std::vector<std::string>* files,
                        const WalkLineSink& on_line, const std::string& root) {
  ExcludePatterns patterns(exclude);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::OK();  // the top cannot be read: nothing to collect
  const int root_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (root_fd < 0) {
    close(fd);
    return Status::OK();
  }
  Walker walker(root_fd, &patterns, files, on_line);
  Status status = walker.WalkDir(fd, "");
  close(root_fd);
  return status;
}

}  // namespace wexil
