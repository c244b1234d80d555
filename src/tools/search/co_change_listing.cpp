/*
 * Builds the text answer that lists which files tend to change together with a given path, from
 * precomputed git statistics. State is checked first, then the path is looked up, then strong
 * partners are preferred over weak ones, and each outcome has its own message. Partners are
 * converted into the ranked-file form so that the listing shares its renderer with path search.
 * The number of commits analyzed decides how cautious the wording is.
 */
#include "tools/search/co_change_listing.h"

#include <fmt/format.h>

#include "tools/render/provenance.h"
#include "tools/search/file_answers.h"

namespace tessarin::tools::search_tools {

namespace {

// Below this many commits a listing carries a low-confidence note, and an empty result is put down
// to thin history.
constexpr std::uint32_t kConfidentCommits = 50;
// From this many commits on, a path without history is treated as a likely wrong path. With 12
// commits the answer blames the short history instead; with 20 it asks to check the path.
constexpr std::uint32_t kKnownFileCommits = 20;

// Keeps the order of the stored list; the Jaccard value becomes the score that is later printed as
// a percentage.
std::vector<HistoryPartner> partners_of(const std::vector<live_index::HistoryCoChange>& list) {
  std::vector<HistoryPartner> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back(HistoryPartner{p.path, p.jaccard, p.shared_commits});
  return out;
}

// Puts the provenance block ahead of the list. `weak` changes only the wording of match type and
// scope, not which partners are shown.
std::string listed_partners(const live_index::LiveIndex& index, std::string_view path,
                            const std::vector<HistoryPartner>& partners, bool weak) {
  std::vector<std::string> paths;
  for (const auto& p : partners) paths.push_back(p.path);
  render::Provenance prov;
  prov.match_type = weak ? "weak heuristic (git-temporal coupling)" : "heuristic (git-temporal coupling)";
  prov.source_authority = "current index + git temporal";
  // One partially parsed partner is enough to mark the whole listing partial.
  prov.parse_state = parse_state_of_partners(index, partners);
  prov.completeness = "full for current scope";
  prov.scope = weak ? fmt::format("weak git-temporal co-change candidates for `{}`", path)
                    : fmt::format("git-temporal co-changes for `{}`", path);
  prov.evidence = paths_evidence_line(paths);
  live_index::Ranked list;
  list.files = ranked_files_from_partners(partners);
  // The heading prints this total, not the length of the file list, so it has to be set along with
  // the files.
  list.total = partners.size();
  return render::write_provenance_footer(prov) + "\n\n" + render_ranked_file_list(live_index::PathSearchOutcome(list));
}

std::string listing_text(const live_index::GitTemporalIndex& stats, std::string_view path,
                         const live_index::LiveIndex& index) {
  using Kind = live_index::GitTemporalState::Kind;
  const auto& state = stats.state;
  if (state.kind == Kind::Unavailable) return "Git temporal data unavailable: " + state.reason;
  // Every state other than Ready and Unavailable is reported as loading, which invites a retry.
  if (state.kind != Kind::Ready) return "Git temporal data is still loading. Try again in a few seconds.";
  std::uint32_t n = stats.commits_analyzed;
  auto it = stats.files.find(std::string(path));
  if (it == stats.files.end()) {
    if (n >= kKnownFileCommits) {
      return fmt::format("No git history found for '{}'. Check the file path is correct and that it has been committed.",
                         path);
    }
    return fmt::format(
        "'{}' not found in git history ({} commit(s) analyzed). Co-change analysis needs more history to produce "
        "useful results.",
        path, n);
  }
  const auto& history = it->second;
  if (!history.co_changes.empty()) {
    std::string out = listed_partners(index, path, partners_of(history.co_changes), false);
    if (n < kConfidentCommits) {
      out += fmt::format(
          "\n\n⚠ Low confidence: only {} commit(s) analyzed. Coupling scores may shift as history grows.", n);
    }
    return out;
  }
  // Weak candidates are consulted only when there is no strong partner, so the two kinds are not
  // mixed in one listing.
  if (!history.weak_co_changes.empty()) {
    std::string out = listed_partners(index, path, partners_of(history.weak_co_changes), true);
    out +=
        "\n\nLow confidence: these candidates missed the strong threshold (2 shared commits and Jaccard >= 0.15). "
        "Use them as hints, not proof.";
    if (n < kConfidentCommits) {
      out += fmt::format("\nOnly {} commit(s) were analyzed, so coupling may strengthen as history grows.", n);
    }
    return out;
  }
  // With enough commits the lack of partners is itself a finding; below that, the message explains
  // the thresholds and points to more history.
  if (n >= kConfidentCommits) {
    return fmt::format(
        "No high-confidence co-change data for '{}' (analyzed {} commits). This file may change independently of "
        "others or only have weak coupling signals.",
        path, n);
  }
  return fmt::format(
      "No high-confidence co-change data for '{}'. Only {} commit(s) analyzed — strong co-change needs at least 2 "
      "shared commits and Jaccard >= 0.15. Results improve with more history.",
      path, n);
}

}  // namespace

std::string render_co_change_listing(const live_index::GitTemporalIndex& state, std::string_view path,
                                     const live_index::LiveIndex& index) {
  std::string out = listing_text(state, path, index);
  // Appended here, outside listing_text, so that its early returns for errors and missing data
  // carry the warning too.
  append_changed_with_deprecation(out);
  return out;
}

}  // namespace tessarin::tools::search_tools
