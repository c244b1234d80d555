/*
 * Resolves the user's data directory and reads, writes and removes the daemon's token, port and
 * pid files in it. Code here that opens or unlinks those files first goes through
 * resolve_home_dir(), which creates the directory when missing and refuses one that others own or
 * can write to. Nothing is cached, so each call resolves and checks the directory again. Failures
 * come back as values, except that removal ignores them.
 */
#include "install/daemon_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/text.h"
#include "install/version.h"
#include "platform/platform.h"
#include "platform/runtime_file.h"

namespace tessarin::install {

namespace fs = std::filesystem;

namespace {

// Takes the error number as an argument because later library calls may overwrite errno.
IoError os_error(int err) {
  IoError e;
  e.kind = err == ENOENT ? IoErrorKind::NotFound : IoErrorKind::Other;
  e.message = fmt::format("{} (os error {})", platform::errno_text(err), err);
  return e;
}

}  // namespace

// Returns 0 or an errno value. It recurses up to the nearest existing ancestor and creates
// directories on the way back: with only /a present, /a/b/c makes /a/b, then /a/b/c. Directories
// already there keep their mode.
int create_private_dirs(const fs::path& p) {
  if (p.empty()) return 0;
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
  if (errno != ENOENT) return errno;
  const fs::path parent = p.parent_path();
  // A root path is its own parent, so this test ends the recursion there.
  if (parent != p) {
    if (int rc = create_private_dirs(parent)) return rc;
  }
  // EEXIST is tolerated because another process may have created the directory since the first
  // stat; the stat below then confirms that it is a directory.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  if (::stat(p.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : EEXIST;
}

namespace {

// `max` must fit in T, since the cast at the end narrows without a check.
template <typename T>
IoOutcome<T> read_number(std::string_view suffix, std::uint64_t max) {
  IoOutcome<T> out;
  auto home = resolve_home_dir();
  if (!home.ok()) {
    out.error = std::move(home.error);
    return out;
  }
  auto n = read_runtime_number_file(*home.value, "daemon", suffix, max);
  if (!n.ok()) {
    out.error = std::move(n.error);
    return out;
  }
  out.value = static_cast<T>(*n.value);
  return out;
}

Result<void> write_file(std::string_view what, std::string_view suffix, std::string_view data) {
  auto home = resolve_home_dir();
  if (!home.ok()) return Error(home.error.message);
  const fs::path target = *home.value / runtime_file_name("daemon", suffix);
  auto written = platform::write_private_runtime_file(target, data);
  if (!written) return Error(fmt::format("writing daemon {} file at {}: {}", what, target.string(), written.error().message()));
  return ok_result();
}

}  // namespace

IoOutcome<fs::path> resolve_home_dir() {
  IoOutcome<fs::path> out;
  const bool from_env = platform::get_env_nonempty("TESSARIN_HOME").has_value();
  auto home = tessarin_home_dir();
  if (!home) {
    out.error = {IoErrorKind::NotFound, "home directory not found"};
    return out;
  }
  // Creation comes before the ownership check, whose stat would fail on a missing directory.
  if (int err = create_private_dirs(*home)) {
    out.error = os_error(err);
    // Only the default location gets this prefix; with TESSARIN_HOME set, the bare system error is
    // returned.
    if (!from_env) out.error.message = fmt::format("ensuring tessarin data dir at {}: {}", home->string(), out.error.message);
    return out;
  }
  if (auto unsafe = unsafe_home_reason(*home)) {
    out.error = {IoErrorKind::Other, std::move(*unsafe)};
    return out;
  }
  out.value = std::move(*home);
  return out;
}

// Returns nullopt when the directory is acceptable, otherwise the refusal text. Access by others
// for reading is allowed: mode 0755 passes, 0775 is refused.
std::optional<std::string> unsafe_home_reason(const fs::path& home) {
  struct stat st;
  if (::stat(home.c_str(), &st) != 0) return fmt::format("refusing tessarin data dir {}: {}", home.string(), platform::errno_text(errno));
  const auto me = ::geteuid();
  if (st.st_uid != me)
    return fmt::format("refusing tessarin data dir {}: it is owned by uid {}, not by this user (uid {})", home.string(),
                       st.st_uid, me);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("refusing tessarin data dir {}: it is writable by group or others (mode {:04o}); "
                       "run chmod go-w on it",
                       home.string(), st.st_mode & 07777);
  return std::nullopt;
}

fs::path daemon_token_file_path(const fs::path& home) { return home / runtime_file_name("daemon", "token"); }
fs::path daemon_port_file_path(const fs::path& home) { return home / runtime_file_name("daemon", "port"); }
fs::path daemon_pid_file_path(const fs::path& home) { return home / runtime_file_name("daemon", "pid"); }

IoOutcome<std::uint16_t> read_daemon_port_file() { return read_number<std::uint16_t>("port", 65535); }
IoOutcome<std::uint32_t> read_daemon_pid_file() { return read_number<std::uint32_t>("pid", 4294967295u); }

// A value that is blank after trimming counts as unset, so read_daemon_auth_token() goes on to the
// file.
std::optional<std::string> auth_token_from_env() {
  auto v = platform::get_env("TESSARIN_DAEMON_AUTH_TOKEN");
  if (!v) return std::nullopt;
  std::string t(text::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// The environment wins over the file, and then the home directory is not touched at all. Every
// failure collapses to nullopt.
std::optional<std::string> read_daemon_auth_token() {
  if (auto t = auth_token_from_env()) return t;
  auto home = resolve_home_dir();
  if (!home.ok()) return std::nullopt;
  // The token file has no older name: the same name twice reads it once.
  const std::string name = runtime_file_name("daemon", "token");
  auto text = read_runtime_file(*home.value, name, name);
  if (!text.ok()) return std::nullopt;
  std::string t(text::trim(*text.value));
  if (t.empty()) return std::nullopt;
  return t;
}

Result<void> write_daemon_token_file(std::string_view token) { return write_file("token", "token", token); }
Result<void> write_daemon_port_file(std::uint16_t port) { return write_file("port", "port", std::to_string(port)); }
Result<void> write_daemon_pid_file(std::uint32_t pid) { return write_file("pid", "pid", std::to_string(pid)); }

void remove_daemon_runtime_files() {
  auto home = resolve_home_dir();
  if (!home.ok()) return;
  const fs::path& dir = *home.value;
  // Unlink results are ignored, so an absent file does not keep the others from being removed.
  for (const std::string& name : {runtime_file_name("daemon", "port"), runtime_file_name("daemon", "pid"),
                                   runtime_file_name("daemon", "token"), std::string("daemon.port"),
                                   std::string("daemon.pid")}) {
    ::unlink((dir / name).c_str());
  }
}

// Both records must match, so a daemon with pid 10 leaves the files alone once another has
// recorded pid 11. An unreadable record counts as not owned.
bool remove_daemon_runtime_files_if_owned(std::uint16_t port, std::uint32_t pid) {
  auto recorded_port = read_daemon_port_file();
  auto recorded_pid = read_daemon_pid_file();
  if (!recorded_port.ok() || !recorded_pid.ok()) return false;
  if (*recorded_port.value != port || *recorded_pid.value != pid) return false;
  remove_daemon_runtime_files();
  return true;
}

}  // namespace tessarin::install
