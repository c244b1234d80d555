// The impact of one edited or created file: re-read it, re-index it, and
// report its added, changed and removed symbols with the callers of the
// changed and removed ones; and the file's git history for the report.
// Serves analyze_file_impact and the sidecar's impact answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "live_index/relations/git_temporal.h"
#include "live_index/version/shared_index.h"
#include "runtime/runtime.h"
#include "tools/core/rpc.h"
#include "tools/read/shared_steps.h"

namespace tessarin::tools::handlers {

namespace asio = boost::asio;

using SymbolSnapshot = live_index::PreEditSymbol;

// Per path, the symbols a file had when its impact was last analysed
// through this context. Unbounded: one entry per distinct path analysed.
struct SymbolSnapshotCache {
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::vector<SymbolSnapshot>> entries;
};

struct SidecarContext : tools::read_tools::SidecarState {
  std::shared_ptr<SymbolSnapshotCache> symbol_snapshot_cache = std::make_shared<SymbolSnapshotCache>();
};

// The state with a new, empty cache.
SidecarContext make_sidecar_context(tools::read_tools::SidecarState state);

struct ImpactQuery {
  std::string path;  // as the caller named it
  bool new_file = false;
};

// The report text, or a failure status: 404 (a new file that cannot be
// indexed) or 500 (internal failure).
using ImpactResult = std::variant<std::string, int>;

// The read and the parse run as one job on `pool` (inline without one).
asio::awaitable<ImpactResult> compute_file_impact(const SidecarContext& context, ImpactQuery query,
                                                  bool append_savings_footer, bool record_hook_stats,
                                                  runtime::BlockingPool* pool);

// A caller's path as the index keys it: relative to the canonical `base`,
// resolved through links when it exists, lexical when it does not. None for
// "", a NUL, a ".." component, or an absolute path outside `base`.
std::optional<std::string> impact_index_key(const std::filesystem::path& base, std::string_view path);

// Whether the file `path` names (by its index key) has a language the load
// parses; a file without one is never indexed.
bool impact_path_has_language(const SidecarContext& context, std::string_view path);

// Why `path` names no file of the project, for a 400 with that reason: a
// NUL byte, a ".." component, or an absolute path outside the project.
// None otherwise (the empty path too: the flows judge it).
std::optional<std::string> impact_path_refusal(const SidecarContext& context, std::string_view path);

struct SymbolChanges {
  std::vector<SymbolSnapshot> added;    // new-list order
  std::vector<SymbolSnapshot> changed;  // new-list order
  std::vector<SymbolSnapshot> removed;  // baseline order
};

// Pairs each new symbol with the unmatched baseline symbol of the same name
// and kind whose start line is nearest (the earlier on a tie); a pair whose
// lines or bytes moved is changed.
SymbolChanges diff_symbol_snapshots(const std::vector<SymbolSnapshot>& baseline,
                                    const std::vector<SymbolSnapshot>& current);

// "Git temporal data for {path}", churn, last commit, owners and up to
// `limit` co-changing files (else the low-confidence candidates).
std::string render_git_temporal_impact(std::string_view path, const live_index::FileHistory& history,
                                       std::uint32_t limit);

}  // namespace tessarin::tools::handlers
