// The two health reports: the dozen-line compact form and the full report.
// Both read one index status view, copy the watcher status once, and never
// fail: a source with nothing to say shows its fallback word.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "analytics/token_stats.h"
#include "tools/render/health_lines.h"
#include "tools/render/runtime_identity.h"

namespace tessarin::tools {
struct ToolContext;
}

namespace tessarin::tools::render {

struct HealthRequest {
  RuntimeMode mode = RuntimeMode::LocalProcess;
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  std::optional<std::filesystem::path> project_root;
  // The per-user folder for the drift notice; none leaves it out.
  std::optional<std::filesystem::path> home;
  // A daemon session's project-wide hook counters, shown beside the
  // session's own figures under the project's label; none in a local one.
  std::shared_ptr<const analytics::TokenStats> project_stats;
};

std::string render_compact_health(const ToolContext& server, const HealthRequest& request, const HealthNow& now);
std::string render_health_report(const ToolContext& server, const HealthRequest& request, const HealthNow& now);

// The opening block of the full report, from the status view, the state
// word, the watcher line and the rejection counter.
std::string format_status_block(const live_index::IndexStatusView& view, std::string_view state_label,
                                std::string_view watcher_line, std::uint64_t stale);

}  // namespace tessarin::tools::render
