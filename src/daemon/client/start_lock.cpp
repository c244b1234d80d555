#include "daemon/client/start_lock.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "daemon/client/recorded.h"
#include "install/daemon_files.h"
#include "install/runtime_files.h"
#include "observability/log.h"
#include "platform/file_write_watch.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "runtime/runtime.h"

namespace tessarin::daemon::client {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tessarin::daemon::client";

// 0, or the errno of the exclusive creation.
int create_exclusive(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

bool is_stale(const struct stat& st) {
  using namespace std::chrono;
  const auto modified = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = system_clock::now();
  return now >= modified && now - modified > kStaleStartLockAge;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

void StartLock::release() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
  path_.clear();
}

fs::path daemon_start_lock_path(const fs::path& home) {
  return home / install::runtime_file_name("daemon", "starting");
}

Result<StartLockOutcome> acquire_daemon_start_lock() {
  auto home = install::resolve_home_dir();
  if (!home.ok()) return Error(home.error.message);
  const fs::path path = daemon_start_lock_path(*home.value);
  int err = create_exclusive(path);
  if (err == 0) return StartLockOutcome(StartLock(path));
  if (err != EEXIST) return Error::wrap("creating daemon start lock", Error(std::strerror(err)));

  struct stat judged {};
  if (::lstat(path.c_str(), &judged) != 0 || !is_stale(judged)) return StartLockOutcome(HeldByAnother{});
  log::warn(kTarget, "removing stale daemon start lock (age > 30s)");
  // Moved aside first: only the process whose rename took the file judged
  // stale goes on, so two that judged it at once do not both start a daemon.
  auto token = platform::random_hex(8);
  const fs::path aside = path.string() + fmt::format(".stale-{}-{}", platform::current_pid(), token ? *token : "0");
  if (::rename(path.c_str(), aside.c_str()) != 0) return StartLockOutcome(HeldByAnother{});
  struct stat moved {};
  if (::lstat(aside.c_str(), &moved) != 0 || !same_file(moved, judged)) {
    // Another process took the stale lock over first and this moved its
    // fresh one: put it back unless a lock stands there again.
    if (::link(aside.c_str(), path.c_str()) == 0 || errno == EEXIST) ::unlink(aside.c_str());
    return StartLockOutcome(HeldByAnother{});
  }
  ::unlink(aside.c_str());
  if (create_exclusive(path) != 0) return StartLockOutcome(HeldByAnother{});
  return StartLockOutcome(StartLock(path));
}

fs::path daemon_start_log_path(const fs::path& home) { return home / install::runtime_file_name("daemon", "log"); }

Result<std::uint32_t> spawn_detached_daemon(const std::optional<fs::path>& open_ahead) {
  auto exe = platform::current_exe();
  if (!exe) return Error::wrap("locating current tessarin executable", exe.error());
  std::optional<fs::path> log;
  if (auto home = install::resolve_home_dir(); home.ok()) log = daemon_start_log_path(*home.value);
  // With the daemon's allocator settings already in its environment: it
  // would otherwise start itself again to put them there.
  platform::EnvironmentSettings set;
  if (auto tunables = platform::long_lived_allocator_environment()) set.push_back(std::move(*tunables));
  // Always set, empty without a project: none is taken from our own environment.
  set.emplace_back(kOpenAheadVariable, open_ahead ? open_ahead->string() : std::string());
  auto child = platform::spawn_detached(*exe, {"daemon"}, log, set);
  if (!child) return Error::wrap("spawning detached tessarin daemon", child.error());
  return *child;
}

namespace {

// Why a started daemon ended: the last "Error: " line of its start log.
std::string start_failure_reason() {
  auto home = install::resolve_home_dir();
  if (!home.ok()) return "no reason recorded";
  const fs::path log = daemon_start_log_path(*home.value);
  const std::string name = log.filename().string();
  auto text = install::read_runtime_file(*home.value, name, name);
  if (!text.ok()) return fmt::format("no reason recorded in {}", log.string());
  std::string_view all = *text.value;
  std::string_view reason;
  while (!all.empty()) {
    const auto end = all.find('\n');
    std::string_view line = all.substr(0, end);
    if (line.starts_with("Error: ")) reason = line.substr(7);
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  if (reason.empty()) return fmt::format("no reason recorded in {}", log.string());
  return std::string(reason);
}

}  // namespace

namespace {

// One pause between checks: `poll`, or less once the port file was written.
boost::asio::awaitable<void> pause(std::optional<platform::FileWriteWatch>& port_writes,
                                   std::chrono::milliseconds poll) {
  if (!port_writes) {
    co_await runtime::sleep_for(poll);
    co_return;
  }
  const auto until = std::chrono::steady_clock::now() + poll;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    const bool readable = co_await runtime::wait_readable_for(port_writes->fd(), until - now);
    if (!readable) co_return;
    if (port_writes->take_writes()) co_return;
  }
}

// Closing an inotify instance waits for the kernel to retire its marks,
// which took 10-15 ms in most session starts: a wait that has ended hands
// its watch to the blocking pool to close, so that the session's open of
// the daemon it found does not wait for that.
struct WatchClosedAside {
  std::optional<platform::FileWriteWatch> watch;
  ~WatchClosedAside() {
    runtime::Runtime* rt = runtime::current();
    if (!watch || rt == nullptr) return;
    auto held = std::make_shared<std::optional<platform::FileWriteWatch>>(std::move(watch));
    try {
      rt->blocking().submit([held]() mutable { held.reset(); });
    } catch (...) {
    }
  }
};

}  // namespace

boost::asio::awaitable<Result<RecordedDaemon>> wait_for_daemon_ready(const BuildIdentity& identity, ReadyWait wait,
                                                                    std::chrono::steady_clock::time_point deadline,
                                                                    std::optional<std::uint32_t> spawned) {
  const auto until = std::min(deadline, std::chrono::steady_clock::now() + wait.limit);
  // Made before the first check: a daemon answers about 15 ms after its
  // start, and the port file it writes then need not wait out a poll.
  auto home = install::resolve_home_dir();
  WatchClosedAside aside{home.ok() ? platform::FileWriteWatch::open(*home.value,
                                                                    install::runtime_file_name("daemon", "port"))
                                   : std::nullopt};
  std::optional<platform::FileWriteWatch>& port_writes = aside.watch;
  for (;;) {
    // Asked before the check: a daemon that wrote its files and then ended
    // is found by the check as nothing answers, never taken for ready.
    const bool ended = spawned && !platform::process_alive(*spawned);
    auto found = co_await read_recorded_daemon(identity, until);
    if (!found) co_return found.error();
    if (*found) co_return **found;
    if (ended) co_return Error(fmt::format("tessarin daemon exited during start-up: {}", start_failure_reason()));
    if (std::chrono::steady_clock::now() >= until)
      co_return Error("timed out waiting for tessarin daemon to become ready");
    co_await pause(port_writes, wait.poll);
  }
}

}  // namespace tessarin::daemon::client
