/*
 * Stops the daemon recorded in the runtime files and holds the identity checks that decide whether
 * a pid may be killed. stop_recorded_daemon reads the port file, probes that port, reads the pid
 * file, and compares both the health answer and the kernel's view of the pid with the expected
 * executable. Only then does it kill, wait and remove the files. Identity rests on
 * executable_name_key, which keeps just the lower-cased last piece of a path, so two directories
 * holding the same name count as equal. After a kill the files go only once the pid is no longer
 * running.
 */
#include "daemon/client/stop.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/text.h"
#include "daemon/server.h"
#include "install/daemon_files.h"
#include "observability/log.h"
#include "platform/platform.h"
#include "runtime/runtime.h"

namespace tessarin::daemon::client {

namespace {

constexpr std::string_view kTarget = "tessarin::daemon::client";
constexpr auto kHealthGoneLimit = std::chrono::seconds(3);
constexpr auto kPollPause = std::chrono::milliseconds(100);
constexpr int kLivenessRechecks = 20;

}  // namespace

std::optional<std::string> executable_name_key(std::string_view path) {
  // Without this case two sides that both say "unknown" would compare equal and pass as the same
  // program.
  if (path == "unknown") return std::nullopt;
  std::string_view last;
  std::size_t start = 0;
  // Runs one step past the end, so that the end closes the last piece as a separator would. Empty
  // pieces are skipped: "/opt/Tess/" sets last to "opt", then "Tess", and the trailing slash adds
  // nothing, giving "tess".
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) last = path.substr(start, i - start);
      start = i + 1;
    }
  }
  if (last.empty()) return std::nullopt;
  return text::to_lower(last);
}

bool recorded_daemon_matches(const DaemonHealth& health, std::string_view expected_executable, std::uint32_t pid) {
  if (!health.pid || *health.pid != pid) return false;
  auto theirs = executable_name_key(health.executable_path);
  auto ours = executable_name_key(expected_executable);
  return theirs && ours && *theirs == *ours;
}

bool process_runs_executable(std::uint32_t pid, std::string_view expected_executable) {
  std::error_code ec;
  // The error_code form turns a vanished process or an unreadable link into false instead of an
  // exception.
  std::string exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
  if (ec) return false;
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  auto theirs = executable_name_key(exe);
  auto ours = executable_name_key(expected_executable);
  return theirs && ours && *theirs == *ours;
}

bool process_runs_daemon_of(std::uint32_t pid, std::string_view expected_executable) {
  if (!process_runs_executable(pid, expected_executable)) return false;
  auto argv = platform::read_file(fmt::format("/proc/{}/cmdline", pid));
  if (!argv) return false;
  const std::string_view all = *argv;
  const auto first_end = all.find('\0');
  // An empty command line has no NUL, so it ends here as no match.
  if (first_end == std::string_view::npos) return false;
  const std::string_view rest = all.substr(first_end + 1);
  // Arguments are NUL-terminated, so "tess\0daemon\0-v\0" leaves "daemon" here. The whole argument
  // is compared, and "daemonize" does not match.
  return rest.substr(0, rest.find('\0')) == "daemon";
}

Result<void> terminate_daemon_process(std::uint32_t pid) {
  // The group first, so helpers the daemon started go with it; a daemon that
  // leads no group answers ESRCH there and is reached by its own pid.
  const auto p = static_cast<pid_t>(pid);
  // kill(0) would signal the caller's own group, and a number above 2147483647 turns negative in
  // the cast and no longer names one process.
  if (p <= 0) return Error(fmt::format("failed to terminate process {}: invalid process id", pid));
  (void)::kill(-p, SIGKILL);
  if (::kill(p, SIGKILL) == 0 || errno == ESRCH) return ok_result();
  // Saved first, because the formatting calls below may overwrite errno.
  const int err = errno;
  return Error(fmt::format("failed to terminate process {}: {} (os error {})", pid, platform::errno_text(err), err));
}

bool is_process_running(std::uint32_t pid) { return platform::process_alive(pid); }

boost::asio::awaitable<void> wait_for_daemon_health_gone(std::uint16_t port, const HealthProbe& probe) {
  // The deadline is tested between probes only, so a slow probe can run past it. The caller is not
  // told which way the wait ended and has to check the pid itself.
  const auto deadline = std::chrono::steady_clock::now() + kHealthGoneLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!(co_await probe(port))) co_return;
    co_await runtime::sleep_for(kPollPause);
  }
}

boost::asio::awaitable<Result<DaemonStopOutcome>> stop_daemon_for_update(HealthProbe probe) {
  co_return co_await stop_recorded_daemon(std::move(probe), current_build_identity().executable_path);
}

boost::asio::awaitable<Result<DaemonStopOutcome>> stop_recorded_daemon(HealthProbe probe,
                                                                       std::string expected_executable) {
  const auto port = install::read_daemon_port_file();
  if (!port.ok()) {
    if (port.error.kind == install::IoErrorKind::NotFound) co_return DaemonStopOutcome{};
    if (port.error.kind == install::IoErrorKind::InvalidData) {
      log::warn(kTarget, fmt::format("removing corrupt tessarin daemon port file during update: {}", port.error.message));
      install::remove_daemon_runtime_files();
      co_return DaemonStopOutcome{};
    }
    co_return Error::wrap("reading daemon port file", Error(port.error.message));
  }
  const auto health = co_await probe(*port.value);
  // A silent port counts as a stale record: the files go and no process is signalled.
  if (!health) {
    install::remove_daemon_runtime_files();
    co_return DaemonStopOutcome{};
  }
  const auto pid_file = install::read_daemon_pid_file();
  if (!pid_file.ok()) {
    install::remove_daemon_runtime_files();
    co_return DaemonStopOutcome{};
  }
  const std::uint32_t pid = *pid_file.value;
  // On a mismatch nothing is killed and the runtime files stay, since they may describe a daemon
  // that is in use.
  if (!recorded_daemon_matches(*health, expected_executable, pid) ||
      !process_runs_executable(pid, expected_executable))
    co_return DaemonStopOutcome{DaemonStopKind::OwnershipCheckFailed, 0};

  // A failed kill is only logged; the liveness check below decides the outcome.
  if (auto killed = terminate_daemon_process(pid); !killed)
    log::warn(kTarget, fmt::format("failed to terminate tessarin daemon during update: {}", killed.error().message()),
              {{"pid", pid}});
  co_await wait_for_daemon_health_gone(*port.value, probe);
  // A closed port does not prove that the process has ended, so the pid gets up to 20 pauses of
  // 100 ms, about 2 s more.
  for (int i = 0; i < kLivenessRechecks && is_process_running(pid); ++i) co_await runtime::sleep_for(kPollPause);
  // The files are kept here, so that a later attempt can still find the daemon.
  if (is_process_running(pid)) {
    log::warn(kTarget, "tessarin daemon still alive after terminate during update", {{"pid", pid}});
    co_return DaemonStopOutcome{DaemonStopKind::StillRunning, pid};
  }
  install::remove_daemon_runtime_files();
  co_return DaemonStopOutcome{DaemonStopKind::Stopped, pid};
}

}  // namespace tessarin::daemon::client
