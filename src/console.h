// Console helpers: progress output that -silent mutes, the fatal-error helpers, the abort on an
// unexpected error, and the yes/no prompt. All of the tool's own output goes through here, and the
// process ends only through the fatal helpers below.
//
// Operands of the print helpers are texts (anything convertible to std::string_view) or errors
// (Status). Output is written at once, so a line left open ("Invalidating cache...") is on the
// terminal before the tool goes on waiting or reading. Failed writes are ignored.
#ifndef WEXIL_CONSOLE_H_
#define WEXIL_CONSOLE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "status.h"

namespace wexil {

// 0: quiet; 1: progress output. Starts at 0; the entry point sets it before a command runs.
// The gated helpers print only while it equals 1.
extern int logLevel;

// One operand of a print helper: its plain text, and whether it is a text (as opposed to an
// error), which decides the spacing rule of log().
struct Operand {
  Operand(std::string_view s) : text(s), is_text(true) {}
  Operand(const char* s) : text(s), is_text(true) {}
  Operand(const std::string& s) : text(s), is_text(true) {}
  Operand(const Status& e) : text(e.message()), is_text(false) {}
  std::string text;
  bool is_text;
};

namespace internal {
std::string JoinLog(const std::vector<Operand>& ops);    // log's spacing
std::string JoinLogln(const std::vector<Operand>& ops);  // logln's and dieOnError's spacing
std::string FormatV(std::string_view msg, const std::vector<Operand>& ops);
void WriteOut(std::string_view s);  // to standard output, flushed
void WriteErr(std::string_view s);  // to standard error, flushed

// What the progress line knows of standard output: whether it is a terminal, and how many
// columns that terminal has.
struct Terminal {
  bool is_terminal = false;
  int width = 80;
};
// Test seam: the terminal that the progress line assumes instead of asking standard output;
// nullopt goes back to asking. Also forgets any progress state and the column of the cursor.
void SetTerminalForTesting(std::optional<Terminal> terminal);
}  // namespace internal

// Writes the operands one after another; a space goes between two neighbours only when neither
// is a text. Gated.
template <class... Args>
void log(const Args&... args) {
  if (logLevel != 1) return;
  internal::WriteOut(internal::JoinLog({Operand(args)...}));
}

// Writes the operands with one space between every two of them, then a line break. Gated.
template <class... Args>
void logln(const Args&... args) {
  if (logLevel != 1) return;
  internal::WriteOut(internal::JoinLogln({Operand(args)...}) + "\n");
}

// Writes `msg` with each "%v" replaced in order by the next operand's text; no line break is
// added. Gated.
template <class... Args>
void logf(std::string_view msg, const Args&... args) {
  if (logLevel != 1) return;
  internal::WriteOut(internal::FormatV(msg, {Operand(args)...}));
}

// Writes `text` to standard output whatever logLevel is (the not-gated plain output).
void printOut(std::string_view text);

// If `err` is an error: writes `message`, a space, the error text and a line break to standard
// output whatever logLevel is, and ends the process with status 1. Otherwise returns at once.
void dieOnError(const Status& err, std::string_view message);

// Writes `line` and a line break to standard output whatever logLevel is, and ends the process
// with `status`.
[[noreturn]] void fatal(std::string_view line, int status = 1);

// Ends the process with `status` without writing anything.
[[noreturn]] void exitWith(int status);

// If `e` is an error: writes "panic: ", its text and a line break to standard error, then a trace
// of the calls in progress, and ends the process with status 2. Otherwise returns at once.
void check(const Status& e);

// Asks a yes/no question: writes `message` and " [y/N]", reads one line from standard input,
// writes an empty line, and returns true exactly when the answer, lower-cased and stripped of
// white space (Unicode white space included), is "y". Input that ends before a line break ends the
// process through dieOnError with "Failed reading y/n input" and "EOF".
bool confirm(std::string_view message);

// ---- The live progress line ----
//
// While long work runs (the uploads, a wait for AWS), a terminal shows one transient line of
// progress behind the cursor: files done of the total, bytes and rate, or the time waited. The
// console erases it (moving the cursor back over it and clearing to the end of the line) before
// any other output, and draws it again after that output while the work goes on, so the screen
// ends with exactly the lines it would hold without it. Nothing of it is written unless logLevel
// is 1 and standard output is a terminal: piped or redirected output, and -silent, stay
// byte-for-byte what they are without it. The line never wraps: it is cut to the columns left on
// the cursor's row, and left out when fewer than a few are left. Clock reads go through Env.
// Every function is safe to call from any thread, and a no-op when the line is off.

// True when progressStart* would show anything (logLevel 1 and a terminal); lets a caller skip
// work that only the line needs, such as measuring every file up front.
bool progressEnabled();
// Upload progress for `files` files of `bytes` bytes in all; drawn at once.
void progressStartUpload(int64_t files, int64_t bytes);
// `files` more files (and their `bytes`) are done. Redrawn at most every 100 ms of Env time.
void progressAdvance(int64_t files, int64_t bytes);
// A wait begins: the line shows the time waited since now.
void progressStartWait();
// Sleeps `d` through Env. While a wait is shown, sleeps in steps of at most one second and
// redraws the time waited after each; otherwise it is one GetEnv()->SleepFor(d).
void progressSleep(std::chrono::milliseconds d);
// Ends the progress, erasing the line. The fatal helpers and exitWith call it too.
void progressEnd();

// The text of the upload progress line: "3/10 files, 1.5 KiB of 4.0 MiB, 2.0 MiB/s"; the rate is
// left out when `elapsed` is zero. Exposed for tests.
std::string uploadProgressText(int64_t files_done, int64_t files, int64_t bytes_done,
                               int64_t bytes, std::chrono::milliseconds elapsed);
// The text of the wait progress line: "waited 1m 05s". Exposed for tests.
std::string waitProgressText(std::chrono::milliseconds waited);

// The decision of confirm() on one line of input (the line break included); exposed for tests.
bool isYes(std::string_view line);

}  // namespace wexil

#endif  // WEXIL_CONSOLE_H_
