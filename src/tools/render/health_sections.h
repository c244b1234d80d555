// The longer sections of the full health report: the parse and quarantine
// lists, token statistics, hook adoption and frecency.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/ranking/frecency.h"

namespace tessarin::live_index {
struct IndexStatusView;
}
namespace tessarin::tools {}

namespace tessarin::analytics {
struct TokenStats;
}

namespace tessarin::tools::render {

// Empty-index warning, partial summary, advice, quarantine registry and the
// three file lists, each piece beginning with "\n".
std::string render_parse_sections(const live_index::IndexStatusView& view);

// Token Savings, Tool Call Counts and Session Efficiency, each "\n"-led.
std::string render_token_sections(const analytics::TokenStats& stats);
// The Token Savings section alone, headed "Token Savings ({scope})";
// empty while no hook counter has fired.
std::string render_hook_savings(const analytics::TokenStats& stats, std::string_view scope);

enum class HookWorkflow : std::uint8_t { SourceRead, SourceSearch, RepoStart, PromptContext, PostEditImpact };
enum class HookOutcome : std::uint8_t { Routed, NoSidecar, SidecarError, DaemonFallback };

struct HookRouting {
  std::uint64_t routed = 0;
  std::uint64_t no_sidecar = 0;
  std::uint64_t sidecar_errors = 0;
  std::uint64_t daemon_fallback = 0;
  std::uint64_t sum() const { return routed + no_sidecar + sidecar_errors + daemon_fallback; }
};

struct HookAdoptionCounts {
  HookRouting workflows[5];
  std::optional<HookOutcome> first_repo_start;
};

// The sidecar session's id: the tagged session file under `root`, only when
// it is missing the older one; trimmed, none when empty or unreadable.
std::optional<std::string> read_sidecar_session_id(const std::filesystem::path& root);
// Counts `.tessarin/hook-adoption.log` under `root` line by line; none when
// the log is missing or unreadable, or not UTF-8 throughout.
std::optional<HookAdoptionCounts> count_hook_adoption(const std::filesystem::path& root,
                                                      const std::optional<std::string>& session_id);
// The "\n"-led section, or empty when nothing was counted.
std::string render_hook_adoption(const HookAdoptionCounts& counts);
void format_hook_routing(std::vector<std::string>& lines, std::string_view label, const HookRouting& counters);

struct ScoredPath {
  std::string path;
  double score = 0.0;
};
// The ten best of the rows offered, best first; equal scores keep the
// order of offering, as a stable sort would. A path is copied only while
// it places.
class FrecencyTop {
 public:
  void offer(std::string_view path, double score);
  std::vector<ScoredPath> take() { return std::move(best_); }

 private:
  std::vector<ScoredPath> best_;
};
// Every row scored at `now` through FrecencyTop.
std::vector<ScoredPath> top_frecent_files(const std::vector<live_index::FrecencyEntry>& rows, std::int64_t now);
std::string format_top_frecent_files(const std::vector<ScoredPath>& rows);
std::string format_frecency_rows(const std::vector<live_index::FrecencyEntry>& entries);
// Both frecency sections ("\n"-led) when TESSARIN_FRECENCY is exactly "1";
// opening the database may create it.
std::string render_frecency_sections(const std::optional<std::filesystem::path>& root, std::int64_t now);

}  // namespace tessarin::tools::render
