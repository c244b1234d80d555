// Where the hook finds the project's running session: the discovery files
// a session leaves in `.tessarin` of the working folder, or, failing those,
// the shared daemon's listings of its projects and their sessions. Reads
// only; the fallback never takes more than its 500 ms budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "install/runtime_files.h"

namespace tessarin::cli::hook {

inline constexpr std::chrono::milliseconds kDaemonFallbackBudget{500};

std::filesystem::path sidecar_port_file_path();  // .tessarin/sidecar.linux.port

// The port named by the port file (the older untagged name only when the
// tagged one does not exist). The files are read below `.tessarin` without
// following a link, and only as regular files of a few bytes.
install::IoOutcome<std::uint16_t> read_sidecar_port();
// The pid file's process, likewise; no value when it cannot be read.
std::optional<std::uint32_t> read_sidecar_pid();
// The session file's text, likewise; no value when neither file can be read.
std::optional<std::string> read_sidecar_session_text();

// A daemon session id as the daemon forms it ("session-" and 1 to 20
// digits), trimmed; anything else is no id, so that a planted file cannot
// steer an authorised request to another route.
std::optional<std::string> valid_session_id(std::string_view text);

struct HookDaemonTarget {
  std::string session_id;
  std::uint16_t port = 0;
};

// A live daemon session of the project whose root is `working_folder`,
// found before `deadline` (the fallback's budget from now when none).
std::optional<HookDaemonTarget> hook_daemon_fallback(const std::filesystem::path& working_folder);
std::optional<HookDaemonTarget> hook_daemon_fallback(const std::filesystem::path& working_folder,
                                                     std::chrono::steady_clock::time_point deadline);

// "/v1/sessions/{id}/sidecar{endpoint}" for a session id, else the endpoint.
std::string sidecar_route_path(std::string_view endpoint, const std::optional<std::string>& session_id);

// The text two roots are compared by: trailing "/" removed (not the root's);
// case and every other byte kept, as the file system keeps them.
std::string project_root_key(const std::filesystem::path& path);

}  // namespace tessarin::cli::hook
