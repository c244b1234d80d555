// The text pieces of search_files answers: the ranked list with its tier
// headings, resolution texts, capability lines and the ranking explanation,
// the filters line, the hidden-path hint, the co-change deprecation warning
// and the parse-state and evidence values of the provenance footer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/capability.h"
#include "live_index/ranking/path_ranking.h"

namespace tessarin::live_index {
struct LiveIndex;
}

namespace tessarin::tools::search_tools {

// One line of optional-capability evidence. The three codes are carried
// for whoever writes them; no answer text reads them.
struct CapabilityStatus {
  std::optional<std::string> reason;
  RankingCapability capability = RankingCapability::FrecencyRanking;
  CapabilityState state = CapabilityState::Applied;
  std::uint8_t code_a = 0;
  std::uint8_t code_b = 0;
  std::uint8_t code_c = 0;
};

// `rank_by` compared byte for byte; anything else is the default tier order.
enum class RankMode { Frecency, CoChange, Default };
RankMode rank_mode(const std::optional<std::string>& rank_by);

std::string render_ranked_file_list(const live_index::PathSearchOutcome& outcome);

// A history partner as the co-change listing reads it.
struct HistoryPartner {
  std::string path;
  float score = 0.0f;
  std::uint32_t shared_commits = 0;
};
std::vector<live_index::RankedFile> ranked_files_from_partners(std::span<const HistoryPartner> partners);

std::string render_path_resolution(const live_index::PathResolution& resolution);

CapabilityStatus new_frecency_capability_status(CapabilityState state, std::string reason);
CapabilityStatus cochange_anchor_missing_status();

// "Capability: {name} {state}[ - {reason}]."
std::string render_capability_line(const CapabilityStatus& status);

std::string render_ranking_explanation(const live_index::PathSearchOutcome& outcome,
                                       const std::optional<std::string>& rank_by,
                                       const std::optional<CapabilityStatus>& co_change,
                                       const std::optional<CapabilityStatus>& frecency);

std::string filters_line(bool include_vendor, bool include_personal_tooling);
std::string join_scope_and_filters(std::string_view scope, bool include_vendor, bool include_personal_tooling);
void append_filters_line(std::string& answer, bool include_vendor, bool include_personal_tooling);
std::string resolve_scope_text(bool include_vendor, bool include_personal_tooling);
std::optional<std::string> render_hidden_paths_hint(std::uint64_t hidden, bool include_vendor,
                                                    bool include_personal_tooling);
void append_changed_with_deprecation(std::string& answer);

// "partial" when an indexed file of that exact path carries a parse
// diagnostic, else "parsed".
std::string parse_state_of_path(const live_index::LiveIndex& index, std::string_view path);
std::string parse_state_of_files(const live_index::LiveIndex& index, std::span<const std::string> paths);
std::string parse_state_of_partners(const live_index::LiveIndex& index, std::span<const HistoryPartner> partners);

// "paths `a`, `b`, `c`" of at most the first three, or "no paths available".
std::string paths_evidence_line(std::span<const std::string> paths);

std::vector<std::string> collect_ranked_paths(std::span<const live_index::RankedFile> files);

}  // namespace tessarin::tools::search_tools
