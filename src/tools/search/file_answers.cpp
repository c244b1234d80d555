/*
 * Turns file search results into the text shown to the caller: ranked lists, path resolutions, an
 * explanation of how ranking was done, and the small lines about filters and parse state that go
 * with them. Searching and ranking have already happened; these functions read the outcome
 * variants and capability records and keep no state. History partners enter through a conversion
 * to ranked files, which lets one list renderer serve both sources. Capability wording passes
 * through shared helpers, so the same status reads alike in each place.
 */
#include "tools/search/file_answers.h"

#include <cmath>

#include <fmt/format.h>

#include "common/text.h"
#include "common/text_window.h"
#include "live_index/version/store.h"
#include "tools/render/provenance.h"

namespace tessarin::tools::search_tools {

namespace {

using live_index::PathTier;

struct TierRow {
  const char* heading;
  const char* confidence;
};

// Headings and confidences are fixed per tier, not computed per file; a basename match at 0.90 is
// rated above a strong path match at 0.80.
TierRow tier_row(PathTier tier) {
  switch (tier) {
    case PathTier::StrongPath:
      return {"── Strong path matches ──", "0.80"};
    case PathTier::Basename:
      return {"── Basename matches ──", "0.90"};
    case PathTier::LoosePath:
      return {"── Loose path matches ──", "0.40"};
    case PathTier::CoChange:
      break;
  }
  // Reached for CoChange. The switch has no default, so a compiler that warns about unhandled
  // enumerators can point out a newly added tier.
  return {"── Co-changed files (coupling store) ──", "0.60"};
}

// Drops trailing dots because callers put the reason inside a sentence of their own: "index cold."
// becomes "index cold", and render_capability_line then adds the single closing dot. A missing
// reason gives an empty string, which callers test before adding " - ".
std::string trimmed_reason(const std::optional<std::string>& reason) {
  if (!reason) return {};
  std::string_view r = text::trim(*reason);
  while (!r.empty() && r.back() == '.') r.remove_suffix(1);
  return std::string(r);
}

// `not_requested` wins over any status passed along, so evidence for a mode that was not asked for
// is not shown.
std::string signal_line(std::string_view label, const std::optional<CapabilityStatus>& status, bool not_requested) {
  if (not_requested) return fmt::format("{} signal: not requested", label);
  if (!status) return fmt::format("{} signal: unavailable - no capability evidence was recorded", label);
  std::string out = fmt::format("{} signal: {}", label, status->state);
  std::string reason = trimmed_reason(status->reason);
  if (!reason.empty()) out += " - " + reason;
  return out;
}

// A file is partial when it carries a diagnostic. A path the index does not hold is not partial,
// so its parse state reads "parsed".
bool is_partial(const live_index::LiveIndex& index, std::string_view path) {
  const auto* f = index.file(std::string(path));
  return f != nullptr && f->diagnostic.has_value();
}

}  // namespace

// The match is exact and case-sensitive; an absent or unknown value selects default path ranking.
RankMode rank_mode(const std::optional<std::string>& rank_by) {
  if (rank_by && *rank_by == "frecency") return RankMode::Frecency;
  if (rank_by && *rank_by == "path+cochange") return RankMode::CoChange;
  return RankMode::Default;
}

// Files are printed in the order given, with a heading whenever the tier differs from the previous
// file's. They must therefore arrive grouped by tier, or the same heading appears more than once.
std::string render_ranked_file_list(const live_index::PathSearchOutcome& outcome) {
  if (std::holds_alternative<live_index::EmptyQuery>(outcome)) return "Path search requires a non-empty query.";
  if (const auto* none = std::get_if<live_index::NoMatch>(&outcome)) {
    return fmt::format("No indexed source files matching '{}'", text::clip_echo(none->query));
  }
  // The other alternatives have returned by now. std::get throws if the variant holds something
  // else, so a new alternative needs its own branch above.
  const auto& found = std::get<live_index::Ranked>(outcome);
  std::string out = found.total == 1 ? std::string("1 matching file") : fmt::format("{} matching files", found.total);
  std::optional<PathTier> previous;
  bool first_entry = true;
  for (const auto& f : found.files) {
    TierRow row = tier_row(f.tier);
    if (!previous || *previous != f.tier) {
      // The first heading follows the count line directly; later ones get a blank line before them
      // to set the groups apart.
      out += first_entry ? "\n" : "\n\n";
      out += row.heading;
    }
    previous = f.tier;
    first_entry = false;
    // Both values must be present for the detailed form. A coupling of 0.42 with 3 shared commits
    // prints as "(42% coupled, 3 shared commits)"; otherwise only the path and the tier's
    // confidence appear.
    if (f.normalized_coupling && f.shared_commits) {
      out += fmt::format("\n  {}  ({:.0f}% coupled, {} shared commits)  [{}]", f.path,
                         static_cast<double>(*f.normalized_coupling) * 100.0, *f.shared_commits, row.confidence);
    } else {
      out += fmt::format("\n  {}  [{}]", f.path, row.confidence);
    }
  }
  if (found.omitted > 0) out += fmt::format("\n... and {} more", found.omitted);
  return out;
}

// Marks each partner as CoChange and fills both coupling fields, which makes
// render_ranked_file_list choose its detailed form under a single heading. Input order is kept.
std::vector<live_index::RankedFile> ranked_files_from_partners(std::span<const HistoryPartner> partners) {
  std::vector<live_index::RankedFile> out;
  out.reserve(partners.size());
  for (const auto& p : partners) {
    out.push_back(live_index::RankedFile{p.path, p.score, p.shared_commits, PathTier::CoChange});
  }
  return out;
}

// A resolved hint gives the bare path with no wording around it; the other outcomes give a
// sentence.
std::string render_path_resolution(const live_index::PathResolution& resolution) {
  if (std::holds_alternative<live_index::EmptyHint>(resolution)) return "Path hint must not be empty.";
  if (const auto* r = std::get_if<live_index::Resolved>(&resolution)) return r->path;
  if (const auto* nf = std::get_if<live_index::NotFound>(&resolution)) {
    return fmt::format(
        "No indexed source path matched '{}'. Try search_files(query=\"{}\") without resolve=true for fuzzy matches, "
        "or check the path with get_repo_map(detail=\"tree\").",
        nf->hint, nf->hint);
  }
  const auto& a = std::get<live_index::Ambiguous>(resolution);
  // The count covers candidates left out of the list as well: 5 listed and 3 omitted read as "8
  // matches".
  std::string out =
      fmt::format("Ambiguous path hint '{}' ({} matches)", text::clip_echo(a.hint), a.candidates.size() + a.omitted);
  for (const auto& c : a.candidates) out += "\n  " + c;
  if (a.omitted > 0) out += fmt::format("\n  ... and {} more", a.omitted);
  return out;
}

CapabilityStatus new_frecency_capability_status(CapabilityState state, std::string reason) {
  // The record is filled by position, so this initializer and the one below depend on the order of
  // the fields in CapabilityStatus.
  return CapabilityStatus{std::move(reason), RankingCapability::FrecencyRanking, state, 0, 0, 1};
}

// Describes a co-change request that lacks its anchor. Because the state is FallbackUsed,
// render_ranking_explanation reports path-ranked ordering for it.
CapabilityStatus cochange_anchor_missing_status() {
  return CapabilityStatus{"`rank_by=\"path+cochange\"` requires `anchor_path=<path>`; path ranking returned",
                          RankingCapability::CoChangeRanking,
                          CapabilityState::FallbackUsed,
                          0,
                          3,
                          0};
}

std::string render_capability_line(const CapabilityStatus& status) {
  std::string out = fmt::format("Capability: {} {}", status.capability, status.state);
  std::string reason = trimmed_reason(status.reason);
  if (!reason.empty()) out += " - " + reason;
  return out + ".";
}

// Reports the requested mode, the tiers among the returned files, the state of both optional
// signals and what decided the final order. Only the signal that belongs to the requested mode is
// described from its status; the other reads "not requested".
std::string render_ranking_explanation(const live_index::PathSearchOutcome& outcome,
                                       const std::optional<std::string>& rank_by,
                                       const std::optional<CapabilityStatus>& co_change,
                                       const std::optional<CapabilityStatus>& frecency) {
  RankMode mode = rank_mode(rank_by);
  std::string out = "Ranking explanation:\nrequested rank mode: ";
  out += mode == RankMode::Frecency ? "frecency" : mode == RankMode::CoChange ? "path+cochange" : "default path";
  out += "\npath signal: applied - returned tier family: ";
  const auto* found = std::get_if<live_index::Ranked>(&outcome);
  if (found != nullptr && !found->files.empty()) {
    // The slots follow the order of kFamilies below, with co-change first; the two have to be
    // changed together.
    std::size_t counts[4] = {0, 0, 0, 0};
    for (const auto& f : found->files) {
      switch (f.tier) {
        case PathTier::StrongPath:
          ++counts[1];
          break;
        case PathTier::Basename:
          ++counts[2];
          break;
        case PathTier::LoosePath:
          ++counts[3];
          break;
        // Co-change, and any tier without a case of its own, is counted in slot 0.
        default:
          ++counts[0];
      }
    }
    static constexpr const char* kFamilies[4] = {"co-change", "strong path", "basename", "loose path"};
    std::string families;
    for (int i = 0; i < 4; ++i) {
      // Empty families are left out: two strong path matches and one basename match give "strong
      // path=2, basename=1".
      if (counts[i] == 0) continue;
      if (!families.empty()) families += ", ";
      families += fmt::format("{}={}", kFamilies[i], counts[i]);
    }
    out += families;
  } else {
    out += "no returned files";
  }
  out += "\n" + signal_line("frecency", frecency, mode != RankMode::Frecency);
  out += "\n" + signal_line("co-change", co_change, mode != RankMode::CoChange);
  out += "\nfinal ordering: ";
  if (mode == RankMode::Frecency) {
    if (!frecency) {
      out += "frecency requested but no evidence was available; path-ranked ordering was returned";
    } else if (frecency->state == CapabilityState::Applied) {
      out += "frecency fusion applied after path ranking; ties remain deterministic by path";
    } else {
      out += fmt::format("frecency requested but {}; path-ranked ordering was returned", frecency->state);
    }
  } else if (mode == RankMode::CoChange) {
    if (!co_change) {
      out += "path+cochange requested but no evidence was available; path-ranked ordering was returned";
    } else if (co_change->state == CapabilityState::Applied || co_change->state == CapabilityState::Ready) {
      out += "co-change partners that passed gates were fused with path ranking; remaining files keep path tie-breakers";
    } else {
      out += fmt::format("path+cochange requested but {}; path-ranked ordering was returned", co_change->state);
    }
  } else {
    out += "tiered path relevance ordered the results with deterministic path tie-breakers";
  }
  return out;
}

// The one source of the filter wording, used by both the scope text and the line appended to
// answers, so the two cannot drift apart.
std::string filters_line(bool include_vendor, bool include_personal_tooling) {
  return fmt::format("filters: {}; {}", include_vendor ? "vendor included" : "vendor filtered",
                     include_personal_tooling ? "personal tooling included" : "personal tooling filtered");
}

std::string join_scope_and_filters(std::string_view scope, bool include_vendor, bool include_personal_tooling) {
  return fmt::format("{}; {}", scope, filters_line(include_vendor, include_personal_tooling));
}

void append_filters_line(std::string& answer, bool include_vendor, bool include_personal_tooling) {
  answer += "\n\n" + filters_line(include_vendor, include_personal_tooling);
}

std::string resolve_scope_text(bool include_vendor, bool include_personal_tooling) {
  return join_scope_and_filters("resolve=true against indexed file paths", include_vendor, include_personal_tooling);
}

std::optional<std::string> render_hidden_paths_hint(std::uint64_t hidden, bool include_vendor,
                                                    bool include_personal_tooling) {
  // Nothing is hinted when no path was hidden or both groups are already included. Past this point
  // at least one option is off, so the list of options below cannot end up empty.
  if (hidden == 0 || (include_vendor && include_personal_tooling)) return std::nullopt;
  std::string options;
  if (!include_vendor) options = "include_vendor=true";
  if (!include_personal_tooling) {
    // The joining word is added only when both options are off, giving "include_vendor=true or
    // include_personal_tooling=true".
    if (!options.empty()) options += " or ";
    options += "include_personal_tooling=true";
  }
  return fmt::format("{} vendor/personal-tooling {} hidden by default; pass {} to include suppressed noise.", hidden,
                     hidden == 1 ? "path candidate" : "path candidates", options);
}

void append_changed_with_deprecation(std::string& answer) {
  answer +=
      "\n\nDeprecation warning: `search_files changed_with=` is deprecated since v7.x and scheduled for removal in "
      "v8.x; prefer `rank_by=\"path+cochange\"` with `anchor_path=<path>`.";
}

std::string parse_state_of_path(const live_index::LiveIndex& index, std::string_view path) {
  return is_partial(index, path) ? "partial" : "parsed";
}

// Stops at the first partial file, since one settles the answer. An empty list reads "parsed".
std::string parse_state_of_files(const live_index::LiveIndex& index, std::span<const std::string> paths) {
  for (const auto& p : paths) {
    if (is_partial(index, p)) return "partial";
  }
  return "parsed";
}

std::string parse_state_of_partners(const live_index::LiveIndex& index, std::span<const HistoryPartner> partners) {
  for (const auto& p : partners) {
    if (is_partial(index, p.path)) return "partial";
  }
  return "parsed";
}

std::string paths_evidence_line(std::span<const std::string> paths) {
  // At most three paths are used as evidence. Taking the smaller of 3 and the size keeps the end
  // iterator inside the span when there are fewer.
  std::vector<std::string> first(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, paths.size())));
  return render::format_evidence_anchors(std::move(first), "paths");
}

std::vector<std::string> collect_ranked_paths(std::span<const live_index::RankedFile> files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

}  // namespace tessarin::tools::search_tools
