// Stopping the recorded shared daemon before an update. A process is killed
// only when everything agrees that it is our daemon: its /health answer
// names the pid in the pid file and an executable of our name, and the
// kernel says that pid runs an executable of our name (a recycled pid is
// never hit). A missing or stale daemon is an outcome, never an error; the
// runtime files go only when the daemon is gone or was never there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "daemon/client/health.h"

namespace tessarin::daemon::client {

enum class DaemonStopKind : std::uint8_t { NotRunning, Stopped, StillRunning, OwnershipCheckFailed };

struct DaemonStopOutcome {
  DaemonStopKind kind = DaemonStopKind::NotRunning;
  std::uint32_t pid = 0;  // set for Stopped and StillRunning
};

// Asks whatever listens on 127.0.0.1:port for its health; none for no
// usable answer. Never throws.
using HealthProbe = std::function<boost::asio::awaitable<std::optional<DaemonHealth>>(std::uint16_t port)>;

// The whole stop, with this executable as the expected one. The only error
// is "reading daemon port file" over a port file that exists but cannot be read.
boost::asio::awaitable<Result<DaemonStopOutcome>> stop_daemon_for_update(HealthProbe probe);
// The same against a given executable path (the daemon's own name to expect).
boost::asio::awaitable<Result<DaemonStopOutcome>> stop_recorded_daemon(HealthProbe probe,
                                                                       std::string expected_executable);

// Absent for "unknown" or a path without a name; else the last non-empty
// piece ("\" read as "/"), Unicode lower-cased.
std::optional<std::string> executable_name_key(std::string_view path);

// The answer's pid equals `pid`, and both executable name keys exist and agree.
bool recorded_daemon_matches(const DaemonHealth& health, std::string_view expected_executable, std::uint32_t pid);

// The kernel's executable of `pid` (" (deleted)" dropped: an update may
// have replaced the file) has the name key of `expected_executable`.
bool process_runs_executable(std::uint32_t pid, std::string_view expected_executable);

// The same, and its first argument is "daemon": a session of the same
// executable that took over a dead daemon's pid is no daemon.
bool process_runs_daemon_of(std::uint32_t pid, std::string_view expected_executable);

// SIGKILL to the process group `pid` leads, then to `pid` itself; a process
// already gone is success. Else "failed to terminate process {pid}: {error}".
Result<void> terminate_daemon_process(std::uint32_t pid);

// Whether `pid` names a live process; a zombie has ended.
bool is_process_running(std::uint32_t pid);

// Returns once the port stops answering /health, or after 3 s.
boost::asio::awaitable<void> wait_for_daemon_health_gone(std::uint16_t port, const HealthProbe& probe);

}  // namespace tessarin::daemon::client
