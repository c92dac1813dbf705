#include "console.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utf8.h"

namespace wexil {

int logLevel = 0;

namespace internal {

std::string JoinLog(const std::vector<Operand>& ops) {
  std::string out;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i > 0 && !ops[i - 1].is_text && !ops[i].is_text) out += ' ';
    out += ops[i].text;
  }
  return out;
}

std::string JoinLogln(const std::vector<Operand>& ops) {
  std::string out;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) out += ' ';
    out += ops[i].text;
  }
  return out;
}

std::string FormatV(std::string_view msg, const std::vector<Operand>& ops) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < msg.size(); ++i) {
    if (msg[i] == '%' && i + 1 < msg.size() && msg[i + 1] == 'v') {
      // A directive without an operand left is shown as it stands, like a missing argument.
      out += next < ops.size() ? ops[next++].text : std::string("%!v(MISSING)");
      ++i;
    } else {
      out += msg[i];
    }
  }
  return out;
}

namespace {
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write is ignored
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

// Written straight to the file descriptors: nothing is buffered, so output is on the terminal at
// once and nothing is lost when the process ends through _exit paths.
void WriteOut(std::string_view s) { WriteAll(STDOUT_FILENO, s); }
void WriteErr(std::string_view s) { WriteAll(STDERR_FILENO, s); }

}  // namespace internal

void printOut(std::string_view text) { internal::WriteOut(text); }

void exitWith(int status) { std::exit(status); }

void fatal(std::string_view line, int status) {
  internal::WriteOut(std::string(line) + "\n");
  exitWith(status);
}

void dieOnError(const Status& err, std::string_view message) {
  if (err.ok()) return;
  fatal(internal::JoinLogln({Operand(message), Operand(err)}));
}

namespace {

// A readable trace of the calls in progress: one line per frame with the demangled function name
// where the symbol is known, else the module and address.
std::string CallTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out = "\ncall trace:\n";
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    Dl_info info{};
    std::string name;
    if (dladdr(frames[i], &info) && info.dli_sname) {
      int st = 0;
      char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &st);
      name = st == 0 && dem ? dem : info.dli_sname;
      std::free(dem);
    } else {
      name = "??";
    }
    char addr[64];
    std::snprintf(addr, sizeof addr, "%p", frames[i]);
    out += "  " + name + "\n\t" + (info.dli_fname ? info.dli_fname : "??") + " " + addr + "\n";
  }
  return out;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
  }
  return c >= 0x2000 && c <= 0x200A;
}

}  // namespace

void check(const Status& e) {
  if (e.ok()) return;
  internal::WriteErr("panic: " + e.message() + "\n" + CallTrace());
  exitWith(2);
}

bool isYes(std::string_view line) {
  // Strip white space from the front, one code point at a time.
  while (!line.empty()) {
    char32_t c;
    size_t n = DecodeUtf8(line, 0, &c);
    if (n == 0 || !IsUnicodeSpace(c)) break;
    line.remove_prefix(n);
  }
  // And from the back: find the start of the last code point.
  while (!line.empty()) {
    size_t start = line.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80 &&
           line.size() - start < 4)
      --start;
    char32_t c;
    size_t n = DecodeUtf8(line, start, &c);
    if (n == 0 || start + n != line.size() || !IsUnicodeSpace(c)) break;
    line.remove_suffix(n);
  }
  // No character but "Y" and "y" lower-cases to "y", so lower-casing reduces to this test.
  return line == "y" || line == "Y";
}

bool confirm(std::string_view message) {
  internal::WriteOut(std::string(message) + " [y/N]");
  std::string line;
  bool complete = false;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);  // one byte at a time: nothing past the line is taken
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) {
        internal::WriteOut("\n");
        dieOnError(Status::Error(std::string("read /dev/stdin: ") + std::strerror(errno)),
                   "Failed reading y/n input");
      }
      break;
    }
    line += c;
    if (c == '\n') {
      complete = true;
      break;
    }
  }
  internal::WriteOut("\n");
  if (!complete) dieOnError(Status::Error("EOF"), "Failed reading y/n input");
  return isYes(line);
}

}  // namespace wexil
