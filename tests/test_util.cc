#include "test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace wexil::testing {
namespace fs = std::filesystem;

// No test may reach the EC2 instance metadata service or a container credentials endpoint of
// the machine it runs on: every test process starts with the metadata service switched off and
// no container endpoint; a test that wants them points them at a loopback server of its own.
static const bool kNoMachineCredentialEndpoints = [] {
  setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  for (const char* k : {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                        "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_EC2_METADATA_SERVICE_ENDPOINT"}) {
    unsetenv(k);
  }
  return true;
}();

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "wexil-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again so that tests that removed permissions clean up too.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void TempDir::Write(const std::string& rel, const std::string& content) const {
  fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& opts) {
  std::map<std::string, std::string> env;
  static TempDir* home = new TempDir;  // one empty HOME for the whole test process
  if (opts.inherit_env) {
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  } else {
    const char* path = std::getenv("PATH");
    env["PATH"] = path ? path : "/usr/bin:/bin";
    env["HOME"] = home->path().string();
    env["LANG"] = "C";
    env["WEXIL_SLEEP_SCALE"] = "0";
    // No run of the binary may look for the EC2 instance metadata service (169.254.169.254).
    env["AWS_EC2_METADATA_DISABLED"] = "true";
  }
  for (const auto& k : opts.unset_env) env.erase(k);
  for (const auto& [k, v] : opts.env) env[k] = v;

  std::vector<std::string> env_strs;
  for (const auto& [k, v] : env) env_strs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strs{program};
  argv_strs.insert(argv_strs.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strs) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (opts.terminal_columns > 0) {
    // out_pipe[0] is the terminal's master side, out_pipe[1] the program's standard output.
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(opts.terminal_columns);
    ws.ws_row = 50;
    if (openpty(&out_pipe[0], &out_pipe[1], nullptr, nullptr, &ws) != 0)
      throw std::runtime_error("openpty failed");
    termios t{};
    tcgetattr(out_pipe[1], &t);
    t.c_oflag &= ~OPOST;  // no "\n" to "\r\n": the bytes as written
    tcsetattr(out_pipe[1], TCSANOW, &t);
    fcntl(out_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(out_pipe[1], F_SETFD, FD_CLOEXEC);
  } else if (pipe2(out_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  if (pipe2(err_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.stdin_data) {
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  // A stream whose reader has gone gets a pipe of its own with the read end closed; the
  // capture pipe is closed at once and reads as empty.
  int gone_pipe[2];
  if (pipe2(gone_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  close(gone_pipe[0]);
  posix_spawn_file_actions_adddup2(&fa, opts.stdout_reader_gone ? gone_pipe[1] : out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, opts.stderr_reader_gone ? gone_pipe[1] : err_pipe[1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(gone_pipe[1]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::string(strerror(rc)));

  // Feed standard input and drain both outputs together so that no pipe fills up.
  std::string input = opts.stdin_data.value_or("");
  size_t written = 0;
  int in_fd = in_pipe[1];
  signal(SIGPIPE, SIG_IGN);
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  RunResult r;
  int fds_open = 2;
  bool out_open = true, err_open = true;
  while (fds_open > 0 || in_fd >= 0) {
    pollfd pfds[3];
    int n = 0;
    if (out_open) pfds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) pfds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) pfds[n++] = {in_fd, POLLOUT, 0};
    if (poll(pfds, n, -1) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!pfds[i].revents) continue;
      if (pfds[i].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += w;
        if (w < 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(pfds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (pfds[i].fd == out_pipe[0] ? r.out : r.err).append(buf, got);
      } else {
        if (pfds[i].fd == out_pipe[0]) out_open = false; else err_open = false;
        --fds_open;
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::string ScreenText(std::string_view bytes) {
  std::vector<std::string> rows(1);
  size_t col = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    std::string& row = rows.back();
    if (c == '\n') {
      rows.emplace_back();
      col = 0;
    } else if (c == '\r') {
      col = 0;
    } else if (c == '\x1b') {
      // ESC [ digits D, or ESC [ K.
      size_t j = i + 1;
      if (j >= bytes.size() || bytes[j] != '[') return "unsupported terminal byte at " + std::to_string(i);
      ++j;
      size_t n = 0;
      bool digits = false;
      while (j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9') {
        n = n * 10 + static_cast<size_t>(bytes[j] - '0');
        digits = true;
        ++j;
      }
      if (j < bytes.size() && bytes[j] == 'D') {
        col -= std::min(col, digits ? n : 1);
      } else if (j < bytes.size() && bytes[j] == 'K' && !digits) {
        if (row.size() > col) row.resize(col);
      } else {
        return "unsupported terminal byte at " + std::to_string(i);
      }
      i = j;
    } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      return "unsupported terminal byte at " + std::to_string(i);
    } else {
      if (row.size() < col) row.resize(col, ' ');
      if (col < row.size()) {
        row[col] = c;
      } else {
        row.push_back(c);
      }
      ++col;
    }
  }
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += '\n';
    out += rows[i];
  }
  return out;
}

RunResult RunWexil(const std::vector<std::string>& args, const RunOptions& opts) {
  return Run(WEXIL_BINARY, args, opts);
}

std::string StackStateFile() {
  // CTest hands each stack test one stack of the resource "stacks" as
  // CTEST_RESOURCE_GROUP_0_STACKS="id:N,slots:1"; a test run by hand uses stack 0.
  std::string id = "0";
  if (const char* group = std::getenv("CTEST_RESOURCE_GROUP_0_STACKS")) {
    std::string g = group;
    const size_t at = g.find("id:");
    if (at != std::string::npos) id = g.substr(at + 3, g.find(',', at) - (at + 3));
  }
  std::string path = WEXIL_STACK_DIR;
  path += "/aws-stack-";
  path += id;
  path += ".env";
  return path;
}

std::string StackStateValue(const std::string& key) {
  std::ifstream f(StackStateFile());
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

std::string StackEndpoint() { return StackStateValue("AWS_ENDPOINT_URL"); }

}  // namespace wexil::testing
