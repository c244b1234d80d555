// Small steps the read tools share before and after their main work: the
// freshness guard before a read, provenance labels, the tokens-saved line,
// the frecency record and the state handed to the renderers the sidecar
// serves too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/relations/context_bundle.h"
#include "live_index/version/store.h"
#include "tools/core/tool_context.h"

namespace tessarin::tools::read_tools {

// Runs the freshness guard for `path` under the server's root; true when the
// file was re-read from disk or dropped as gone ("disk-refreshed"). Blocks
// (up to 750 ms for a file that vanished): call it on the blocking pool.
bool refresh_if_stale(const ToolContext& server, std::optional<std::string_view> path);

// "disk-refreshed" or "current index".
std::string_view source_authority_label(bool refreshed);

// "parsed", "partial" or "degraded" by the file's parse outcome; none without a file.
std::optional<std::string_view> file_parse_state_label(const live_index::IndexedFile* file);

// "budget-limited" and/or "section-capped (N additional reference entries
// not shown)", joined by "; ", else "full".
std::string completeness_of(const live_index::ContextBundle& bundle, std::string_view text);

// "\n\n~N tokens saved vs raw file read" when at least 50 are saved on a raw
// file of at least 200 bytes, else empty.
std::string tokens_saved(std::uint64_t served_bytes, std::uint64_t raw_bytes);

// Frecency hits for the paths under the server's root; nothing without one.
// Opens the store on first use: call it on the blocking pool.
void record_frecency_hits(const ToolContext& server, const std::vector<std::string>& paths);

// What the renderers shared with the sidecar read the server through.
struct SidecarState {
  std::optional<std::filesystem::path> repo_root;
  std::shared_ptr<live_index::SharedIndex> index;
  std::shared_ptr<analytics::TokenStats> token_stats;  // never null
};

// Shares the server's index and token statistics (fresh, unkept statistics
// when the server keeps none) and copies its root.
SidecarState make_sidecar_state(const ToolContext& server);

}  // namespace tessarin::tools::read_tools
