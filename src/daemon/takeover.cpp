/*
 * Polls the runtime files and, once the pid or the port file names another daemon, waits for the
 * session map to empty before signalling its own process.
 */
#include "daemon/takeover.h"

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "install/daemon_files.h"
#include "observability/log.h"
#include "runtime/runtime.h"

namespace tessarin::daemon {

namespace {

constexpr const char* kTarget = "tessarin::daemon";

// Only files that name another daemon count: missing or unreadable ones
// may be a moment of a start, never a take-over.
bool taken_over(std::uint16_t port, std::uint32_t pid) {
  // One differing file is enough: for pid 50, a recorded pid of 60 counts even when the port file
  // cannot be read.
  const auto recorded_pid = install::read_daemon_pid_file();
  const auto recorded_port = install::read_daemon_port_file();
  return (recorded_pid.ok() && *recorded_pid.value != pid) || (recorded_port.ok() && *recorded_port.value != port);
}

std::size_t session_count(const DaemonState& state) {
  std::shared_lock lock(state.sessions.mu);
  return state.sessions.map.size();
}

}  // namespace

boost::asio::awaitable<void> end_when_taken_over(SharedDaemonState state, std::uint16_t port, std::uint32_t pid,
                                                 std::chrono::steady_clock::duration interval) {
  bool told = false;
  for (;;) {
    co_await runtime::sleep_for(interval);
    if (!taken_over(port, pid)) continue;
    // Read again for the log alone; the file may have changed since the check, and -1 is logged
    // when it cannot be read.
    const auto owner = install::read_daemon_pid_file();
    if (!told) {
      log::warn(kTarget, "runtime files taken over by another tessarin daemon; ending once no session is left",
                {{"pid", pid}, {"recorded_pid", owner.ok() ? static_cast<std::int64_t>(*owner.value) : -1}});
      told = true;
    }
    // Going back to the sleep checks the files anew each round, so a daemon they name again stays
    // up.
    if (session_count(*state) != 0) continue;
    log::info(kTarget, "ending: the runtime files name another daemon and no session is left", {{"pid", pid}});
    ::kill(::getpid(), SIGTERM);
    co_return;
  }
}

}  // namespace tessarin::daemon
