// The daemon's runtime files in the per-user folder: "daemon.linux.token",
// "daemon.linux.port" and "daemon.linux.pid" (older installs left
// "daemon.port" and "daemon.pid"). The daemon writes them owner-only, token
// first, then port, then pid; clients read them here with the number rules
// of runtime_files.h. Synchronous; the folder is resolved afresh each call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "install/runtime_files.h"

namespace tessarin::install {

// The per-user folder (tessarin_home_dir's rule: TESSARIN_HOME when set and
// non-empty, else ~/.tessarin), created when missing: each folder made here
// gets mode 0700, one that exists keeps its own. Errors: NotFound "home
// directory not found" with no home; for TESSARIN_HOME the system's error
// as is; for the profile folder "ensuring tessarin data dir at {path}: {error}".
//
// Like ssh with its own folder, a per-user folder that another user owns or
// that group or others may write is refused (unsafe_home_reason's text):
// anyone who can write there could plant the token or link the runtime
// files elsewhere. The session then runs without the daemon.
IoOutcome<std::filesystem::path> resolve_home_dir();

// Why `home` may not hold the runtime files ("refusing tessarin data dir
// {path}: ..."), or none when this user owns it and only this user may
// write it.
std::optional<std::string> unsafe_home_reason(const std::filesystem::path& home);

// Creates `dir` and its missing parents with mode 0700 (existing folders
// keep theirs); 0 or the errno of the failure.
int create_private_dirs(const std::filesystem::path& dir);

// The full paths of the three files in a given per-user folder.
std::filesystem::path daemon_token_file_path(const std::filesystem::path& home);
std::filesystem::path daemon_port_file_path(const std::filesystem::path& home);
std::filesystem::path daemon_pid_file_path(const std::filesystem::path& home);

IoOutcome<std::uint16_t> read_daemon_port_file();
IoOutcome<std::uint32_t> read_daemon_pid_file();

// TESSARIN_DAEMON_AUTH_TOKEN without surrounding white space; none when
// unset, not UTF-8, or blank.
std::optional<std::string> auth_token_from_env();

// The token a client presents: auth_token_from_env, else the token file's
// trimmed text. None on any failure (no folder, no file, not UTF-8, blank).
std::optional<std::string> read_daemon_auth_token();

// Writers: owner-only (0600), never through a link, replaced whole so a
// reader never sees half a value. The error reads "writing daemon {token,
// port,pid} file at {path}: {error}"; a folder that cannot be resolved
// gives resolve_home_dir's message.
Result<void> write_daemon_token_file(std::string_view token);
Result<void> write_daemon_port_file(std::uint16_t port);
Result<void> write_daemon_pid_file(std::uint32_t pid);

// Removes port, pid, token and the two older names, ignoring every error;
// the start lock ("daemon.linux.starting") stays.
void remove_daemon_runtime_files();

// The same, only while the port file holds `port` and the pid file `pid`:
// a daemon that ends must not take away the files of a newer one.
// Returns whether it removed them.
bool remove_daemon_runtime_files_if_owned(std::uint16_t port, std::uint32_t pid);

}  // namespace tessarin::install
