// Starting the shared daemon from one process at a time: the start lock
// "daemon.linux.starting" in the per-user folder (empty; its existence is
// the lock, its modification time its age), the detached start, and the
// wait until the new daemon answers.
//
// A lock more than 30 s old by the wall clock is stale (30.5 s is; exactly
// 30 s, or a time in the future, is not). Taking one over first renames it to a name
// of this process's own: of two processes that judged it stale only the
// one whose rename moved that very file deletes it and creates a new lock;
// one that moved a newer lock instead puts it back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "daemon/client/recorded.h"
#include "daemon/state.h"

namespace tessarin::daemon::client {

inline constexpr std::chrono::seconds kStaleStartLockAge{30};

// An owned lock file: deleted when the owner releases it or goes away,
// however the owner's attempt ends (a cancelled coroutine included).
class StartLock {
 public:
  explicit StartLock(std::filesystem::path path) : path_(std::move(path)) {}
  StartLock(StartLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StartLock& operator=(StartLock&&) = delete;
  ~StartLock() { release(); }
  void release();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct HeldByAnother {};
using StartLockOutcome = std::variant<StartLock, HeldByAnother>;

// "daemon.linux.starting" in the per-user folder.
std::filesystem::path daemon_start_lock_path(const std::filesystem::path& home);

// Acquired, held by another process, the per-user folder's own error, or
// "creating daemon start lock" over the system's error.
Result<StartLockOutcome> acquire_daemon_start_lock();

// "daemon.linux.log" in the per-user folder: the standard error of the
// daemons started from here, so that a start-up failure can be told.
std::filesystem::path daemon_start_log_path(const std::filesystem::path& home);

// Names, in a started daemon's environment, the project it loads at once.
inline constexpr const char* kOpenAheadVariable = "TESSARIN_DAEMON_OPEN_AHEAD";

// This executable (the install's path, also after a reinstall renamed a new
// build onto it) with the single argument "daemon", detached, its standard
// error on the start log; its pid. "locating current tessarin executable" /
// "spawning detached tessarin daemon" (an exec that failed included). With
// `open_ahead`, the daemon loads that project while it starts.
Result<std::uint32_t> spawn_detached_daemon(const std::optional<std::filesystem::path>& open_ahead = std::nullopt);

struct ReadyWait {
  std::chrono::milliseconds limit{5000};
  std::chrono::milliseconds poll{100};
};

// A usable daemon once the recorded-daemon check finds one (checked every
// `poll`, and at once whenever the port file is written), its error, or
// "timed out waiting for tessarin daemon to become ready" after the wait's
// limit or `deadline`, whichever comes first. With `spawned`, a daemon that
// ended before it was ready ends the wait at once: "tessarin daemon exited
// during start-up: {}" with the last error its start log holds.
boost::asio::awaitable<Result<RecordedDaemon>> wait_for_daemon_ready(
    const BuildIdentity& identity, ReadyWait wait = {},
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
    std::optional<std::uint32_t> spawned = std::nullopt);

}  // namespace tessarin::daemon::client
