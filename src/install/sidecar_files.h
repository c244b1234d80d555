// The sidecar's discovery files in a data folder: their writers and their
// removal. A repository may commit a link (or any other non-regular file)
// in a name's place; writing never follows it and never truncates what it
// points at: the name is unlinked and a fresh file made. Removal unlinks
// names, never a link's target. Nothing is written or removed through a
// link in the data folder's own place, and each step works in the folder
// opened once, so a link swapped in meanwhile redirects nothing. Two
// sessions may serve one folder: the later one's files stand over the
// earlier's, and when it ends it gives the earlier's back while that one
// still runs. Synchronous.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessarin::install {

// Deletes sidecar.<os>.{port,pid,session}, then the older untagged three;
// every error, a missing file or folder and a folder that is a link
// included, is ignored.
void remove_sidecar_files(const std::filesystem::path& data_folder);

// Deletes sidecar.<os>.session, then sidecar.session; errors ignored.
void remove_sidecar_session_files(const std::filesystem::path& data_folder);

// remove_sidecar_files on the relative ".tessarin" of the current directory.
void cleanup_local_sidecar_files();

// Writes `text` alone (no line break) as `name` in `data_folder`, which
// must exist and not be a link: a regular file with one link is truncated
// in place, anything else in the name's place is unlinked first; a new
// file gets mode 0644.
Result<void> write_discovery_file(const std::filesystem::path& data_folder, std::string_view name,
                                  std::string_view text);

// sidecar.<os>.{port,pid,session} in .tessarin of the current directory,
// made when missing (with its ignore file); a .tessarin that is a link is
// an error.
Result<void> write_sidecar_port_file(std::uint16_t port);
Result<void> write_sidecar_pid_file(std::uint32_t pid);
Result<void> write_sidecar_session_file(std::string_view session_id);

// Whether the pid file in `data_folder` names this process.
bool sidecar_pid_file_names_this_process(const std::filesystem::path& data_folder);

// What sidecar.<os>.{port,pid,session} in .tessarin of the current
// directory named before this process wrote its own: another session's,
// when one serves the folder too.
struct SidecarFilesBefore {
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> session;
};
SidecarFilesBefore read_local_sidecar_files();

// Withdraws this process's files from .tessarin of the current directory:
// when `before` names another process that still runs and still takes
// connections on its port, its files are written back (a hook then finds
// that session); otherwise all are removed, as cleanup_local_sidecar_files.
void withdraw_local_sidecar_files(const SidecarFilesBefore& before);

}  // namespace tessarin::install
