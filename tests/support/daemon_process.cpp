/*
 * Starts a daemon as a child process, follows its standard error and its exit, and finds daemons
 * through /proc. A test constructs the object, calls wait_ready() and then stop(); the destructor
 * kills and reaps a child that has not been waited for. wait_exit() is the one place that records
 * the exit, in exited_ and exit_code_, and the other methods read those before they use the pid.
 * The log grows in log_ whenever drain() runs, which the waiting methods do as they poll.
 */
#include "support/daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string_view>
#include <thread>

#include "support/loopback_http.h"

namespace tessarin::testkit {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Scans the numeric entries of /proc and matches on both the command line and the environment. A
// process that ends during the scan reads as empty text and so drops out.
std::set<pid_t> daemons_of(const fs::path& home) {
  std::set<pid_t> out;
  const std::string wanted = "TESSARIN_HOME=" + home.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Arguments in cmdline are separated by NUL bytes, so this matches "daemon" as a whole
    // argument after the program name. The length 8 is needed: without it the string would end at
    // its leading NUL.
    if (read_text(entry.path() / "cmdline").find(std::string("\0daemon\0", 8)) == std::string::npos) continue;
    const std::string env = read_text(entry.path() / "environ");
    for (std::size_t at = 0; at < env.size();) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      // Whole entries are compared, so a home of /tmp/a does not match a process whose home is
      // /tmp/ab.
      if (std::string_view(env).substr(at, end - at) == wanted) out.insert(static_cast<pid_t>(std::stoi(name)));
      at = end + 1;
    }
  }
  return out;
}

void kill_daemons_of(const fs::path& home) {
  // Up to 500 rounds with 10 ms pauses, about five seconds plus the scans. Scanning again each
  // round also catches a daemon that started after the previous scan.
  for (int i = 0; i < 500; ++i) {
    const auto pids = daemons_of(home);
    if (pids.empty()) return;
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

unsigned file_mode(const fs::path& p) {
  struct stat st {};
  // lstat describes a symbolic link itself, not its target. A path that cannot be read gives 0,
  // the same as a file without permission bits.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

DaemonProcess::DaemonProcess(const fs::path& home, const std::map<std::string, std::optional<std::string>>& env)
    : home_(home) {
  ProcessOptions opts;
  opts.args = {"daemon"};
  opts.env["TESSARIN_HOME"] = home.string();
  opts.unset_env = {"TESSARIN_DAEMON_BIND", "TESSARIN_DAEMON_ALLOW_NON_LOOPBACK", "TESSARIN_DAEMON_AUTH_TOKEN",
                    "SPDLOG_LEVEL", "TESSARIN_DAEMON_TEST_HEALTH_DELAY_MS"};
  for (const auto& [k, v] : env) {
    if (v) opts.env[k] = *v;
    else opts.unset_env.push_back(k);
  }
  Spawned s = spawn_process(tessarin_binary(), opts);
  pid_ = s.pid;
  err_fd_ = s.err_fd;
  in_fd_ = s.in_fd;
  out_fd_ = s.out_fd;
  // drain() reads until nothing is left; on a blocking pipe that last read would hang for as long
  // as the daemon runs.
  if (err_fd_ >= 0) ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

DaemonProcess::~DaemonProcess() {
  // After a successful waitpid the pid may belong to another process, and kill with -1 would
  // signal every process it may reach, hence both checks.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  for (int fd : {err_fd_, in_fd_, out_fd_})
    if (fd >= 0) ::close(fd);
}

void DaemonProcess::drain() {
  if (err_fd_ < 0) return;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(err_fd_, buf, sizeof buf);
    if (n <= 0) break;
    log_.append(buf, static_cast<std::size_t>(n));
  }
}

const std::string& DaemonProcess::log() {
  drain();
  return log_;
}

bool DaemonProcess::wait_for_log(const std::string& needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(needle) != std::string::npos) return true;
    pollfd p{err_fd_, POLLIN, 0};
    ::poll(&p, 1, 20);
  }
  // One last look finds text that came during the final poll, and makes a zero limit still check
  // once.
  return log().find(needle) != std::string::npos;
}

// Polls without blocking and drains between polls, so a daemon with much to log does not stall on
// a full pipe before it can exit. A result of -1 means either a timeout or death by signal;
// exited_ tells them apart.
int DaemonProcess::wait_exit(std::chrono::milliseconds limit) {
  if (exited_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      drain();
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int DaemonProcess::stop(int sig, std::chrono::milliseconds limit) {
  if (exited_) return exit_code_;
  ::kill(pid_, sig);
  return wait_exit(limit);
}

bool DaemonProcess::wait_ready(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const fs::path port_file = home_ / "daemon.linux.port";
  const fs::path pid_file = home_ / "daemon.linux.pid";
  while (std::chrono::steady_clock::now() < deadline) {
    // A zero limit checks once. A running daemon and one killed by a signal both give -1, so
    // exited_ is needed to notice the second.
    if (wait_exit(std::chrono::milliseconds(0)) != -1 || exited_) return false;
    const std::string port_text = read_text(port_file);
    const std::string pid_text = read_text(pid_file);
    // Files left by an earlier daemon in the same home carry another pid and are passed over until
    // this child has written its own.
    if (!port_text.empty() && pid_text == std::to_string(pid_)) {
      port_ = static_cast<std::uint16_t>(std::stoul(port_text));
      auto a = http_once(port_, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      if (a && a->status == 200 && a->body.find("\"pid\":" + std::to_string(pid_)) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace tessarin::testkit
