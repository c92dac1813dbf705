// Helpers shared by the tests: temporary directories, running the built binary with exact
// capture of its output, and the address of the local AWS stack.
#ifndef WEXIL_TESTS_TEST_UTIL_H_
#define WEXIL_TESTS_TEST_UTIL_H_

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexil::testing {

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `rel` below the directory, creating parent directories.
  void Write(const std::string& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

struct RunResult {
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error, byte for byte
  int status = -1;  // exit status; 128 + signal number when killed by a signal
};

struct RunOptions {
  std::filesystem::path cwd;                 // empty: the current directory
  std::map<std::string, std::string> env;    // set on top of a clean base environment
  std::vector<std::string> unset_env;        // removed from the base environment
  std::optional<std::string> stdin_data;     // empty: standard input is /dev/null
  bool inherit_env = false;                  // start from this process's environment
  // > 0: standard output is a pseudo-terminal this many columns wide, with the terminal's output
  // processing off, so that `out` holds the bytes exactly as the program wrote them.
  int terminal_columns = 0;
  // Standard output / standard error is a pipe whose reader has already gone (as in
  // `wexil deploy | true`): every write to it fails. Nothing is captured from it.
  bool stdout_reader_gone = false;
  bool stderr_reader_gone = false;
};

// Runs `program` with `args` and waits for it. Unless opts.inherit_env, the child's environment
// holds only PATH, HOME (a fresh temporary directory, so that no ~/.aws of the machine is read),
// LANG=C and WEXIL_SLEEP_SCALE=0, plus opts.env. The child starts with SIGPIPE's default
// action, as from a shell, whatever this process does with it.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& opts = {});
// Runs the built wexil binary.
RunResult RunWexil(const std::vector<std::string>& args, const RunOptions& opts = {});

std::string ReadFile(const std::filesystem::path& p);

// What a terminal shows after receiving `bytes`, as lines joined by "\n": text, "\n", "\r",
// and the two sequences that a progress line uses, ESC [ n D (cursor n columns back) and
// ESC [ K (clear to the end of the line). Rows do not wrap. Any other escape sequence or control
// byte yields "unsupported terminal byte at N" instead, so that a test sees it.
std::string ScreenText(std::string_view bytes);

// The local AWS stack that this test process was given (the test run starts several, and CTest
// gives each stack test one of its own): the path of its state file, one of its values
// (AWS_ENDPOINT_URL, MOTO_URL, S3RVER_URL ...; empty when not set or no stack runs), and its
// endpoint URL.
std::string StackStateFile();
std::string StackStateValue(const std::string& key);
std::string StackEndpoint();

}  // namespace wexil::testing

#endif  // WEXIL_TESTS_TEST_UTIL_H_
