#include "console.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "env.h"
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

// Terminal cells of `s`: every byte but UTF-8 continuation bytes counts as one.
int64_t Cells(std::string_view s) {
  int64_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The progress line's state, and the column of the cursor as our own output left it. Guarded by
// g_out_mu, which every write to standard output takes, so that a line drawn by one thread is
// never split by another's output.
enum class ProgressKind { kNone, kUpload, kWait };
struct ProgressState {
  ProgressKind kind = ProgressKind::kNone;
  Env::Clock::time_point start, last_draw;
  int64_t files = 0, bytes = 0, files_done = 0, bytes_done = 0;
  int64_t shown = 0;   // cells of the progress line now on the screen, behind the cursor
  int64_t column = 0;  // cells written since the last line break
};

std::mutex g_out_mu;
ProgressState g_progress;
std::optional<Terminal> g_terminal_for_testing;

constexpr std::chrono::milliseconds kRedrawEvery{100};
constexpr int64_t kMinCells = 12;  // fewer columns left than this: no line at all

Terminal CurrentTerminal() {
  if (g_terminal_for_testing) return *g_terminal_for_testing;
  Terminal t;
  t.is_terminal = ::isatty(STDOUT_FILENO) == 1;
  winsize ws{};
  if (t.is_terminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    t.width = ws.ws_col;
  }
  return t;
}

void TrackColumn(std::string_view s) {
  const size_t nl = s.rfind('\n');
  if (nl == std::string_view::npos) {
    g_progress.column += Cells(s);
  } else {
    g_progress.column = Cells(s.substr(nl + 1));
  }
}

// The bytes that take the progress line off the screen: back over it, clear to the line's end.
std::string EraseLocked() {
  if (g_progress.shown == 0) return "";
  std::string out = "\x1b[" + std::to_string(g_progress.shown) + "D\x1b[K";
  g_progress.shown = 0;
  return out;
}

// The bytes that draw the progress line behind the cursor, or "" when there is nothing to draw
// or no room for it. Call with nothing drawn (after EraseLocked).
std::string DrawLocked(Env::Clock::time_point now) {
  if (g_progress.kind == ProgressKind::kNone || logLevel != 1) return "";
  const Terminal t = CurrentTerminal();
  if (!t.is_terminal || t.width <= 0) return "";
  const int64_t col = g_progress.column % t.width;
  // A row filled to its last column leaves the cursor waiting to wrap; a line drawn there would
  // wrap, and moving back would not reach its start.
  if (g_progress.column > 0 && col == 0) return "";
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - g_progress.start);
  std::string text = g_progress.kind == ProgressKind::kUpload
                         ? uploadProgressText(g_progress.files_done, g_progress.files,
                                              g_progress.bytes_done, g_progress.bytes, elapsed)
                         : waitProgressText(elapsed);
  if (col > 0) text = " (" + text + ")";
  const int64_t room = t.width - col - 1;  // the last column stays free: no wrap
  if (room < kMinCells) return "";
  if (static_cast<int64_t>(text.size()) > room) text.resize(static_cast<size_t>(room));
  g_progress.shown = static_cast<int64_t>(text.size());  // ASCII: one cell per byte
  g_progress.last_draw = now;
  return text;
}

std::string RedrawLocked() {
  std::string out = EraseLocked();
  out += DrawLocked(GetEnv()->Now());
  return out;
}

bool EnabledLocked() { return logLevel == 1 && CurrentTerminal().is_terminal; }

std::string FormatBytes(int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = -1;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
  return buf;
}

}  // namespace

// Written straight to the file descriptors: nothing is buffered, so output is on the terminal at
// once and nothing is lost when the process ends through _exit paths. A progress line on the
// screen is erased in the same write, and drawn again after the output while its work goes on.
void WriteOut(std::string_view s) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  if (g_progress.shown == 0 && g_progress.kind == ProgressKind::kNone) {
    TrackColumn(s);
    WriteAll(STDOUT_FILENO, s);
    return;
  }
  std::string out = EraseLocked();
  out += s;
  TrackColumn(s);
  out += DrawLocked(GetEnv()->Now());
  WriteAll(STDOUT_FILENO, out);
}

void WriteErr(std::string_view s) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  // Standard error usually shares the terminal: the progress line goes first, and stays off
  // until the next output on standard output.
  if (g_progress.shown > 0) WriteAll(STDOUT_FILENO, EraseLocked());
  WriteAll(STDERR_FILENO, s);
}

void SetTerminalForTesting(std::optional<Terminal> terminal) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  g_terminal_for_testing = terminal;
  g_progress = ProgressState();
}

}  // namespace internal

void printOut(std::string_view text) { internal::WriteOut(text); }

// ---- progress line ----------------------------------------------------------------------------

std::string uploadProgressText(int64_t files_done, int64_t files, int64_t bytes_done,
                               int64_t bytes, std::chrono::milliseconds elapsed) {
  std::string out = std::to_string(files_done) + "/" + std::to_string(files) + " files, " +
                    internal::FormatBytes(bytes_done) + " of " + internal::FormatBytes(bytes);
  if (elapsed.count() > 0) {
    out += ", " + internal::FormatBytes(bytes_done * 1000 / elapsed.count()) + "/s";
  }
  return out;
}

std::string waitProgressText(std::chrono::milliseconds waited) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  char buf[48];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "waited %lldh %02lldm %02llds", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  } else if (s >= 60) {
    std::snprintf(buf, sizeof buf, "waited %lldm %02llds", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "waited %llds", static_cast<long long>(s));
  }
  return buf;
}

bool progressEnabled() {
  std::lock_guard<std::mutex> lock(internal::g_out_mu);
  return internal::EnabledLocked();
}

void progressStartUpload(int64_t files, int64_t bytes) {
  std::lock_guard<std::mutex> lock(internal::g_out_mu);
  if (!internal::EnabledLocked()) return;
  auto& p = internal::g_progress;
  p.kind = internal::ProgressKind::kUpload;
  p.start = GetEnv()->Now();
  p.files = files;
  p.bytes = bytes;
  p.files_done = p.bytes_done = 0;
  internal::WriteAll(STDOUT_FILENO, internal::RedrawLocked());
}

void progressAdvance(int64_t files, int64_t bytes) {
  std::lock_guard<std::mutex> lock(internal::g_out_mu);
  auto& p = internal::g_progress;
  if (p.kind != internal::ProgressKind::kUpload) return;
  p.files_done += files;
  p.bytes_done += bytes;
  if (GetEnv()->Now() - p.last_draw < internal::kRedrawEvery && p.files_done < p.files) return;
  internal::WriteAll(STDOUT_FILENO, internal::RedrawLocked());
}

void progressStartWait() {
  std::lock_guard<std::mutex> lock(internal::g_out_mu);
  if (!internal::EnabledLocked()) return;
  auto& p = internal::g_progress;
  p.kind = internal::ProgressKind::kWait;
  p.start = GetEnv()->Now();
  internal::WriteAll(STDOUT_FILENO, internal::RedrawLocked());
}

void progressSleep(std::chrono::milliseconds d) {
  {
    std::lock_guard<std::mutex> lock(internal::g_out_mu);
    if (internal::g_progress.kind != internal::ProgressKind::kWait) {
      GetEnv()->SleepFor(d);
      return;
    }
  }
  constexpr std::chrono::milliseconds kStep{1000};
  while (d.count() > 0) {
    const auto step = std::min(d, kStep);
    GetEnv()->SleepFor(step);
    d -= step;
    std::lock_guard<std::mutex> lock(internal::g_out_mu);
    if (internal::g_progress.kind != internal::ProgressKind::kWait) continue;
    internal::WriteAll(STDOUT_FILENO, internal::RedrawLocked());
  }
}

void progressEnd() {
  std::lock_guard<std::mutex> lock(internal::g_out_mu);
  internal::g_progress.kind = internal::ProgressKind::kNone;
  const std::string out = internal::EraseLocked();
  if (!out.empty()) internal::WriteAll(STDOUT_FILENO, out);
}

void exitWith(int status) {
  progressEnd();
  std::exit(status);
}

void fatal(std::string_view line, int status) {
  progressEnd();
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
