// Finding or starting the shared daemon and opening a session on it.
//
// A usable recorded daemon is used as it is. Otherwise the start lock is
// taken (or another process's start awaited), the recorded daemon is
// checked again, an incompatible one is stopped when its pid file, health
// answer and executable name agree, this executable is started detached as
// `tessarin daemon` (which takes the runtime files over) and awaited; then
// POST /v1/sessions/open. The lock this call created is deleted on every
// way out, cancellation included; a daemon it started runs on.
//
// Runtime files are removed here only when their daemon is shown dead (no
// answer and no live daemon process under the recorded pid) or was just
// stopped: a live daemon of ours that does not answer is kept, and the call
// fails. A daemon of a newer version (another install's) is never replaced:
// the call fails and names it. The whole discovery, up to the daemon's
// readiness, has one deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "daemon/client/health_probe.h"
#include "daemon/client/recorded.h"
#include "daemon/client/session.h"
#include "daemon/client/start_lock.h"
#include "daemon/state.h"

namespace tessarin::daemon::client {

struct ConnectOptions {
  ReadyWait ready;
  std::chrono::milliseconds discovery_limit{10000};
  // The project a daemon started here loads while it starts, before the
  // open for it arrives.
  std::optional<std::filesystem::path> project_root;
};

boost::asio::awaitable<Result<DaemonSession>> connect_or_spawn_session(const std::filesystem::path& project_root,
                                                                       std::string client_name,
                                                                       std::optional<std::uint32_t> pid,
                                                                       ConnectOptions options = {});

// Only while the start lock is held: gets an incompatible recorded daemon
// out of the way and clears the runtime files it left.
boost::asio::awaitable<Result<void>> stop_incompatible_recorded_daemon(
    const BuildIdentity& identity,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// A daemon started before the look for one, and the start lock held for it.
struct DaemonStartedAhead {
  StartLock lock;
  std::uint32_t pid = 0;
};

// Without a waiting loop, for a session's first moment: when no daemon is
// recorded and the start lock is free, this executable started as the
// daemon for `project_root`, the lock held until the look for it ends.
// Nothing in every other case, errors included: the look then goes as
// usual and reports them.
std::optional<DaemonStartedAhead> start_daemon_ahead(const std::filesystem::path& project_root);

// The daemon this executable may use, started when there is none (the
// first half of connect_or_spawn_session): its port and the pid it reports.
// With `ahead`, the daemon started there is awaited instead.
boost::asio::awaitable<Result<RecordedDaemon>> find_or_start_daemon(
    ConnectOptions options = {}, std::optional<DaemonStartedAhead> ahead = std::nullopt);

// The open request's body: project_root, client_name, pid (null when none).
std::string open_project_request_body(const std::filesystem::path& project_root, const std::string& client_name,
                                      std::optional<std::uint32_t> pid);

// POST {base}/v1/sessions/open on a client with the daemon settings:
// "opening daemon session", "daemon session open status", "daemon session
// open body".
boost::asio::awaitable<Result<DaemonSession>> open_daemon_session(std::uint16_t port,
                                                                  const std::filesystem::path& project_root,
                                                                  std::string client_name,
                                                                  std::optional<std::uint32_t> pid);

}  // namespace tessarin::daemon::client
