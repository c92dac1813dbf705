// Console helpers: progress output that -silent mutes, the fatal-error helpers, the abort on an
// unexpected error, and the yes/no prompt. All of the tool's own output goes through here, and the
// process ends only through the fatal helpers below.
//
// Operands of the print helpers are texts (anything convertible to std::string_view) or errors
// (Status). Output is written at once, so a line left open ("Invalidating cache...") is on the
// terminal before the tool goes on waiting or reading. Failed writes are ignored.
#ifndef WEXIL_CONSOLE_H_
#define WEXIL_CONSOLE_H_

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

// The decision of confirm() on one line of input (the line break included); exposed for tests.
bool isYes(std::string_view line);

}  // namespace wexil

#endif  // WEXIL_CONSOLE_H_
