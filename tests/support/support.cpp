/*
 * Provides the tests with paths, throwaway folders and child processes. spawn_process does the
 * pipe, environment and fork work and leaves the descriptors and the reaping to its caller;
 * run_process is such a caller, feeding input, collecting both outputs and waiting for the exit
 * status. run_sdk_script is a thin layer over run_process that finds node through PATH.
 */
#include "support/support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace tessarin::testkit {

fs::path fixtures_dir() { return TESSARIN_FIXTURES_DIR; }
fs::path source_dir() { return TESSARIN_SOURCE_DIR; }
fs::path tessarin_binary() { return TESSARIN_BINARY; }

// Tries the entries in PATH order, so the first match wins. For "/a:/b" it tests /a/exe, then
// /b/exe, and stops there because no colon is left. An empty entry yields a path relative to the
// current folder.
fs::path find_on_path(const std::string& exe) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    fs::path p = fs::path(std::string(rest.substr(0, colon))) / exe;
    if (::access(p.c_str(), X_OK) == 0) return p;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    fs::path p = fs::temp_directory_path() / ("tessarin-test-" + std::to_string(rd()));
    std::error_code ec;
    // False without an exception when the name is already taken, which leads to another random
    // name.
    if (fs::create_directory(p, ec)) {
      // Symbolic links are resolved here, so path() agrees with the real path a child may report
      // for the same folder.
      path_ = fs::canonical(p);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& rel, const std::string& content) const {
  fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p;
}

namespace {
constexpr const char* kNoDaemon = "TESSARIN_NO_DAEMON";
}  // namespace

Spawned spawn_process(const fs::path& exe, const ProcessOptions& opts) {
  Spawned child;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of other children. One that inherited the write end
  // of a stdin pipe would hold off end of file for this child. dup2 below clears the flag on the
  // copies at 0, 1 and 2.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) return child;

  // A session started without a word on the daemon stays local: only a
  // test that asks for the shared daemon (TESSARIN_NO_DAEMON given, or
  // unset on purpose) starts one, in a home of its own that it cleans up.
  const bool daemon_chosen = opts.env.count(kNoDaemon) > 0 ||
                             std::find(opts.unset_env.begin(), opts.unset_env.end(), kNoDaemon) != opts.unset_env.end();
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('='));
    // Inherited entries that opts replace are dropped first, so no name appears twice in the
    // child's environment.
    bool drop = opts.env.count(key) > 0 || (!daemon_chosen && key == kNoDaemon);
    for (const auto& u : opts.unset_env) drop = drop || u == key;
    if (!drop) env_store.push_back(kv);
  }
  for (const auto& [k, v] : opts.env) env_store.push_back(k + "=" + v);
  if (!daemon_chosen) env_store.push_back(std::string(kNoDaemon) + "=1");
  // The pointers refer into env_store, which must not grow from here on. All of this is built
  // before fork because the child of a threaded process may only make async-signal-safe calls
  // until exec.
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store{exe.string()};
  argv_store.insert(argv_store.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // _exit skips the exit handlers and stream flushing copied from the parent. A caller sees 126
    // for a folder that cannot be entered and 127 for a program that cannot be run.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its copies of the child's ends: while it held a write end, reading the
  // output would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  signal(SIGPIPE, SIG_IGN);
  child.pid = pid;
  child.in_fd = in_pipe[1];
  child.out_fd = out_pipe[0];
  child.err_fd = err_pipe[0];
  return child;
}

// Serves all three pipes from one poll loop, since writing all input first could deadlock with a
// child blocked on a full output pipe. The loop ends when both outputs reach end of file, and only
// then is the child reaped.
ProcessResult run_process(const fs::path& exe, const ProcessOptions& opts) {
  ProcessResult result;
  Spawned child = spawn_process(exe, opts);
  if (child.pid < 0) return result;
  pid_t pid = child.pid;

  std::size_t written = 0;
  int in_fd = child.in_fd;
  if (opts.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // Non-blocking, so a write takes what fits in the pipe and the loop returns to draining the
    // output.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeout_ms);
  int out_fd = child.out_fd, err_fd = child.err_fd;
  bool killed = false;
  while (out_fd >= 0 || err_fd >= 0) {
    std::vector<pollfd> fds;
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
    if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Past the deadline the child is killed once, and the loop goes on in rounds of up to a second
    // to collect what is left in the pipes. The result then has signal SIGKILL and exit_code still
    // -1.
    if (left <= 0) {
      if (!killed) kill(pid, SIGKILL);
      killed = true;
      left = 1000;
    }
    poll(fds.data(), fds.size(), static_cast<int>(left));
    for (auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in_fd) {
        ssize_t n = write(in_fd, opts.stdin_data.data() + written, opts.stdin_data.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // An error here usually means the child closed its stdin; the rest of the input is dropped
        // and its output is still read.
        if (n < 0 || written == opts.stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        close(p.fd);
        if (p.fd == out_fd) out_fd = -1;
        else err_fd = -1;
        continue;
      }
      (p.fd == out_fd ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  if (in_fd >= 0) close(in_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// "a\n\nb\n" gives "a", "" and "b": blank lines inside stay, and the final newline adds none.
std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string sdk_client_missing() {
  if (find_on_path("node").empty()) return "node is not installed";
  if (!fs::exists(source_dir() / "node_modules/@modelcontextprotocol/sdk/package.json"))
    return "run scripts/setup to fetch the MCP SDK";
  return {};
}

// Call sdk_client_missing first: without node the path is empty, exec fails and the result is exit
// code 127.
ProcessResult run_sdk_script(const std::string& script, const std::vector<std::string>& args, int timeout_ms) {
  ProcessOptions opts;
  opts.args = {(source_dir() / script).string()};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.cwd = source_dir();
  opts.timeout_ms = timeout_ms;
  return run_process(find_on_path("node"), opts);
}

}  // namespace tessarin::testkit
