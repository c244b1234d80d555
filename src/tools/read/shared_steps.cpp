/*
 * Small helpers that bracket a read: one refreshes a stale file before the index is consulted,
 * others word the labels and the savings line from finished results, and the last ones record hits
 * or bundle the server's shared handles. The helpers that need a repository root ask
 * current_repo_root at each call, so nothing is cached here. Missing input gives a neutral result,
 * such as false, no label or an empty string.
 */
#include "tools/read/shared_steps.h"

#include <fmt/format.h>

#include "live_index/ranking/frecency.h"
#include "live_index/version/shared_index.h"
#include "watcher/freshness.h"

namespace tessarin::tools::read_tools {

bool refresh_if_stale(const ToolContext& server, std::optional<std::string_view> path) {
  if (!path || !server.shared_index) return false;
  return watcher::refresh_if_stale(server.shared_index, current_repo_root(server), path);
}

std::string_view source_authority_label(bool refreshed) { return refreshed ? "disk-refreshed" : "current index"; }

std::optional<std::string_view> file_parse_state_label(const live_index::IndexedFile* file) {
  if (file == nullptr) return std::nullopt;
  switch (file->parse_status.state) {
    case live_index::ParseState::Parsed: return "parsed";
    case live_index::ParseState::Partial: return "partial";
    case live_index::ParseState::Failed: return "degraded";
  }
  return "parsed";
}

std::string completeness_of(const live_index::ContextBundle& bundle, std::string_view text) {
  const std::uint64_t omitted = bundle.callers.omitted + bundle.callees.omitted + bundle.type_usages.omitted;
  std::string out;
  // Callers dropped as ambiguous make the answer partial whatever else holds.
  if (bundle.ambiguous_callers > 0)
    out = fmt::format("partial; {} ambiguous same-name reference(s) left out", bundle.ambiguous_callers);
  // Truncation is recognised by this phrase in the rendered text, so the renderers' wording and
  // this search must change together.
  if (text.find("Truncated at ~") != std::string_view::npos) out += out.empty() ? "budget-limited" : "; budget-limited";
  if (omitted > 0) {
    if (!out.empty()) out += "; ";
    out += fmt::format("section-capped ({} additional reference entries not shown)", omitted);
  }
  return out.empty() ? std::string("full") : out;
}

// Both sizes become tokens at four bytes each before subtracting: 1000 raw and 300 served bytes
// give 250 - 75 = 175, while 900 served bytes give 25, under the minimum of 50, and so no line.
std::string tokens_saved(std::uint64_t served_bytes, std::uint64_t raw_bytes) {
  if (served_bytes >= raw_bytes || raw_bytes < 200) return {};
  const std::uint64_t raw = raw_bytes / 4, served = served_bytes / 4;
  const std::uint64_t saved = raw > served ? raw - served : 0;
  if (saved < 50) return {};
  return fmt::format("\n\n~{} tokens saved vs raw file read", saved);
}

void record_frecency_hits(const ToolContext& server, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  const std::optional<std::filesystem::path> root = current_repo_root(server);
  if (!root) return;
  live_index::bump_frecency(*root, paths);
}

SidecarState make_sidecar_state(const ToolContext& server) {
  SidecarState state;
  state.repo_root = current_repo_root(server);
  state.index = server.shared_index;
  state.token_stats = server.token_stats ? server.token_stats : analytics::new_token_stats();
  return state;
}

}  // namespace tessarin::tools::read_tools
