// Which process answered, for which project, from which index version: the
// runtime identity of a health answer, its "Runtime:" lines and the index id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "live_index/version/store.h"

namespace tessarin::live_index {
struct IndexStatusView;
class SharedIndex;
}  // namespace tessarin::live_index

namespace tessarin::tools {
struct ToolContext;
}

namespace tessarin::tools::render {

enum class RuntimeMode : std::uint8_t { LocalProcess = 0, DaemonReusedSession = 1, DaemonDegradedLocalFallback = 2 };
std::string_view runtime_mode_label(RuntimeMode mode);

// The mode of an answer computed in this process (health tools,
// index_folder): the degraded fallback when the server holds a daemon
// session whose degraded flag is set, else a local process.
RuntimeMode runtime_mode_for(bool holds_daemon_session, bool daemon_degraded);
RuntimeMode local_runtime_mode(const ToolContext& server);

struct RuntimeIdentity {
  RuntimeMode mode = RuntimeMode::LocalProcess;
  std::string project_id;
  std::string session_id;
  std::optional<std::string> project_root;  // "/" separators
  std::uint64_t index_generation = 0;
  std::uint64_t project_generation = 0;
  std::optional<std::uint64_t> reset_generation;  // absent when the marker is 0
  live_index::IndexLoadSource load_source = live_index::IndexLoadSource::EmptyBootstrap;
};

// The daemon's id of the root (project_id_for_root), or "project-unknown"
// without a root.
std::string derive_project_id(const std::optional<std::filesystem::path>& root);
// The root as text: invalid bytes as U+FFFD, "\" as "/", case kept.
std::string root_text(const std::filesystem::path& root);

// `shared` may be null (no index wired): both counters then read 0.
RuntimeIdentity build_runtime_identity(const ToolContext& server, const live_index::SharedIndex* shared,
                                       const live_index::IndexStatusView& view, RuntimeMode mode,
                                       std::optional<std::string> project_id, std::optional<std::string> session_id,
                                       std::optional<std::filesystem::path> project_root);

std::string format_index_id(const RuntimeIdentity& identity);
std::string reset_state_text(const RuntimeIdentity& identity);
std::string index_state_text(const RuntimeIdentity& identity);
// The twelve-key line of the full report.
std::string format_runtime_line(const RuntimeIdentity& identity);
// The eleven-key line of the compact report (no runtime_state).
std::string format_compact_runtime_line(const RuntimeIdentity& identity);

}  // namespace tessarin::tools::render
