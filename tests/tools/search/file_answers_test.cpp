// The pieces search_files answers are made of: ranked lists, resolutions,
// capability lines, the ranking explanation, hints, untracked-path matching
// and the co-change listing.
#include <gtest/gtest.h>

#include "live_index/version/store.h"
#include "tools/search/co_change_listing.h"
#include "tools/search/file_answers.h"
#include "tools/search/untracked_paths.h"

namespace tessarin::tools::search_tools {
namespace {

using live_index::PathTier;
using live_index::RankedFile;

// Builds the ranked outcome the rendering tests feed in. The total is passed apart from the list,
// so a test can claim more matches than it supplies rows, and omitted feeds the closing "... and N
// more" line, which is absent at its default of zero.
live_index::Ranked ranked(std::vector<RankedFile> files, std::size_t total, std::size_t omitted = 0) {
  live_index::Ranked r;
  r.query = "q";
  r.files = std::move(files);
  r.total = total;
  r.omitted = omitted;
  return r;
}

// Both optional values stay empty, so such a row prints only its path and the score of its tier. A
// row with coupling figures has to be built by hand, as in the co-change case below.
RankedFile entry(std::string path, PathTier tier) { return RankedFile{std::move(path), std::nullopt, std::nullopt, tier}; }

TEST(SearchFilesPieces, RankedListHeadingsAndRows) {
  // The heading count is the total, and a tier heading opens each run of rows of the same tier,
  // with a blank line between runs. The number in brackets belongs to the tier: 0.80 for strong,
  // 0.40 for loose.
  EXPECT_EQ(render_ranked_file_list(ranked({entry("a", PathTier::StrongPath), entry("b", PathTier::StrongPath),
                                            entry("c", PathTier::LoosePath)},
                                           3)),
            "3 matching files\n── Strong path matches ──\n  a  [0.80]\n  b  [0.80]\n\n── Loose path matches ──\n  c  [0.40]");
  // Rows keep the order they came in. With strong, loose, strong the strong heading is printed
  // twice, because the renderer compares neighbouring tiers and does not regroup. Three rows shown
  // and six omitted add up to the nine in the heading.
  EXPECT_EQ(render_ranked_file_list(ranked({entry("a", PathTier::StrongPath), entry("c", PathTier::LoosePath),
                                            entry("b", PathTier::StrongPath)},
                                           9, 6)),
            "9 matching files\n── Strong path matches ──\n  a  [0.80]\n\n── Loose path matches ──\n  c  [0.40]\n\n"
            "── Strong path matches ──\n  b  [0.80]\n... and 6 more");
  // A coupling of 0.374 is printed as 37%, and it appears together with the shared commit count.
  // The second file has a coupling but no count, so its whole parenthesis is dropped.
  RankedFile coupled{"x.rs", 0.374f, 5u, PathTier::CoChange};
  RankedFile half{"y.rs", 0.5f, std::nullopt, PathTier::CoChange};
  // Singular or plural follows the total and not the number of rows: the total is 1 here although
  // two rows are listed. The bracketed 0.60 is the co-change tier's score, the same for both rows
  // whatever their coupling.
  EXPECT_EQ(render_ranked_file_list(ranked({coupled, half}, 1)),
            "1 matching file\n── Co-changed files (coupling store) ──\n  x.rs  (37% coupled, 5 shared commits)  [0.60]\n"
            "  y.rs  [0.60]");
  EXPECT_EQ(render_ranked_file_list(ranked({entry("m", PathTier::Basename)}, 1)),
            "1 matching file\n── Basename matches ──\n  m  [0.90]");
  // The two outcomes without files become one plain sentence, with no count and no tier heading.
  EXPECT_EQ(render_ranked_file_list(live_index::EmptyQuery{}), "Path search requires a non-empty query.");
  EXPECT_EQ(render_ranked_file_list(live_index::NoMatch{"zz"}), "No indexed source files matching 'zz'");
}

TEST(SearchFilesPieces, Resolutions) {
  EXPECT_EQ(render_path_resolution(live_index::EmptyHint{}), "Path hint must not be empty.");
  // A resolved hint gives the bare path with no words around it, so the answer can be used as a
  // path as it stands.
  EXPECT_EQ(render_path_resolution(live_index::Resolved{"src/a.rs"}), "src/a.rs");
  EXPECT_EQ(render_path_resolution(live_index::NotFound{"nope"}),
            "No indexed source path matched 'nope'. Try search_files(query=\"nope\") without resolve=true for fuzzy "
            "matches, or check the path with get_repo_map(detail=\"tree\").");
  // Five candidates are listed and three more are only counted. The heading adds both, 5 + 3 = 8,
  // while the last line gives the 3 alone.
  live_index::Ambiguous a{"mod", {"a", "b", "c", "d", "e"}, 3};
  EXPECT_EQ(render_path_resolution(a), "Ambiguous path hint 'mod' (8 matches)\n  a\n  b\n  c\n  d\n  e\n  ... and 3 more");
}

TEST(SearchFilesPieces, CapabilityLinesAndExplanation) {
  EXPECT_EQ(render_capability_line(cochange_anchor_missing_status()),
            "Capability: co-change ranking fallback used - `rank_by=\"path+cochange\"` requires `anchor_path=<path>`; "
            "path ranking returned.");
  // A detail made only of blanks counts as no detail: the " - " separator is left out and the
  // sentence ends right after the state.
  EXPECT_EQ(render_capability_line(new_frecency_capability_status(CapabilityState::Applied, "  \t ")),
            "Capability: frecency ranking applied.");
  // The detail is trimmed and loses its trailing dots before the renderer adds its own single dot,
  // so " why... " ends as "why." and not with four dots.
  EXPECT_EQ(render_capability_line(new_frecency_capability_status(CapabilityState::Stale, " why... ")),
            "Capability: frecency ranking stale - why.");

  // Strong, loose, strong: the explanation counts per tier over the whole list, giving strong
  // path=2 even though the two strong rows are not neighbours.
  auto outcome = live_index::PathSearchOutcome(
      ranked({entry("a", PathTier::StrongPath), entry("b", PathTier::LoosePath), entry("c", PathTier::StrongPath)}, 3));
  // The rank mode is compared with its case intact. "Frecency" is not recognised, so it is
  // reported as the default path mode and the frecency signal reads as not requested.
  EXPECT_EQ(render_ranking_explanation(outcome, std::string("Frecency"), std::nullopt, std::nullopt),
            "Ranking explanation:\nrequested rank mode: default path\n"
            "path signal: applied - returned tier family: strong path=2, loose path=1\n"
            "frecency signal: not requested\nco-change signal: not requested\n"
            "final ordering: tiered path relevance ordered the results with deterministic path tie-breakers");
  // Evidence that is merely ready does not count as applied for frecency, so the final ordering
  // says that the path order was returned. The detail "r." loses its dot, since a signal line is
  // not closed with one.
  auto ready = new_frecency_capability_status(CapabilityState::Ready, "r.");
  EXPECT_EQ(render_ranking_explanation(live_index::NoMatch{"q"}, std::string("frecency"), std::nullopt, ready),
            "Ranking explanation:\nrequested rank mode: frecency\npath signal: applied - returned tier family: no "
            "returned files\nfrecency signal: ready - r\nco-change signal: not requested\n"
            "final ordering: frecency requested but ready; path-ranked ordering was returned");
  // Co-change treats the ready state differently from frecency: with this status the final
  // ordering says that partners were fused with the path ranking. No reason text is carried, so
  // the signal line stops after "ready".
  CapabilityStatus co{std::nullopt, RankingCapability::CoChangeRanking, CapabilityState::Ready, 0, 0, 1};
  auto text = render_ranking_explanation(outcome, std::string("path+cochange"), co, std::nullopt);
  EXPECT_NE(text.find("\nfrecency signal: not requested\nco-change signal: ready\nfinal ordering: co-change partners "
                      "that passed gates were fused with path ranking; remaining files keep path tie-breakers"),
            std::string::npos)
      << text;
  // One trailing blank is enough to make the mode unknown. It is not trimmed and falls back to the
  // default path mode, as the wrongly cased name does.
  text = render_ranking_explanation(outcome, std::string("path+cochange "), std::nullopt, std::nullopt);
  EXPECT_NE(text.find("requested rank mode: default path"), std::string::npos);
  // The mode is requested but no status is handed in. The explanation must then say that evidence
  // is missing, both in the signal line and in the final ordering, instead of claiming a fused
  // order.
  text = render_ranking_explanation(outcome, std::string("path+cochange"), std::nullopt, std::nullopt);
  EXPECT_NE(text.find("co-change signal: unavailable - no capability evidence was recorded\nfinal ordering: "
                      "path+cochange requested but no evidence was available; path-ranked ordering was returned"),
            std::string::npos);
}

TEST(SearchFilesPieces, FiltersAndHiddenHint) {
  // The first flag is for vendor paths and the second for personal tooling. Each is spelled out in
  // either state, so the reader sees what was left out as well as what was let in.
  EXPECT_EQ(resolve_scope_text(false, true),
            "resolve=true against indexed file paths; filters: vendor filtered; personal tooling included");
  // With neither flag set the hint offers both of them, and a count of 1 takes the singular
  // "candidate".
  EXPECT_EQ(render_hidden_paths_hint(1, false, false),
            "1 vendor/personal-tooling path candidate hidden by default; pass include_vendor=true or "
            "include_personal_tooling=true to include suppressed noise.");
  // Vendor paths are already included, so only the other flag is suggested: advice to pass what
  // the caller has passed would not reveal anything.
  EXPECT_EQ(render_hidden_paths_hint(4, true, false),
            "4 vendor/personal-tooling path candidates hidden by default; pass include_personal_tooling=true to "
            "include suppressed noise.");
  // The hint is optional. It is absent when nothing was hidden, and also when both flags are on,
  // even with a count of 5, because there is then no flag left to suggest.
  EXPECT_FALSE(render_hidden_paths_hint(0, false, false));
  EXPECT_FALSE(render_hidden_paths_hint(5, true, true));
  std::string answer = "x";
  // The warning is added to the string in place, after a blank line, and leaves the answer before
  // it untouched.
  append_changed_with_deprecation(answer);
  EXPECT_EQ(answer,
            "x\n\nDeprecation warning: `search_files changed_with=` is deprecated since v7.x and scheduled for removal "
            "in v8.x; prefer `rank_by=\"path+cochange\"` with `anchor_path=<path>`.");
  std::vector<std::string> four{"a", "b", "c", "d"};
  // The evidence line names at most three paths and drops the fourth without a count.
  EXPECT_EQ(paths_evidence_line(four), "paths `a`, `b`, `c`");
  EXPECT_EQ(paths_evidence_line({}), "no paths available");
}

TEST(SearchFilesPieces, UntrackedPathMatching) {
  // Results are expected in the order of this list. The last name has an unclosed bracket, which
  // lets one query be both a broken glob and a plain piece of text.
  const std::vector<std::string> untracked{"app/src/main.rs", "src/main.rs", "src/new.rs", "vendor/lib/new.rs",
                                           "src/format.rs", "[abc.txt"};
  // Joins the selected paths with commas, so each check covers the order as well as the choice.
  // The last flag, for personal tooling, stays false throughout.
  auto pick = [&](const char* query, bool vendor = false) {
    std::string out;
    for (const auto& p : select_untracked_paths(untracked, query, vendor, false)) out += (out.empty() ? "" : ",") + p;
    return out;
  };
  // Plain names and path endings match without regard to case, so both main.rs files are found by
  // either spelling.
  EXPECT_EQ(pick("Main.RS"), "app/src/main.rs,src/main.rs");
  EXPECT_EQ(pick("src/MAIN.rs"), "app/src/main.rs,src/main.rs");
  // One fitting word is not enough: main.rs alone would pick two files, but neither of them also
  // contains "lib".
  EXPECT_EQ(pick("lib main.rs"), "");
  // Three letters pick only the two main files. With "ma" src/format.rs joins them, since "format"
  // contains "ma" but not "mai".
  EXPECT_EQ(pick("mai"), "app/src/main.rs,src/main.rs");
  // Too short for the stem rule, but a substring of both.
  EXPECT_EQ(pick("ma"), "app/src/main.rs,src/main.rs,src/format.rs");
  // The star also runs across slashes, so files in folders match "*.rs". The vendor file fits as
  // well, but is held back until the vendor flag is set.
  EXPECT_EQ(pick("*.rs"), "app/src/main.rs,src/main.rs,src/new.rs,src/format.rs");
  EXPECT_EQ(pick("*.rs", true), "app/src/main.rs,src/main.rs,src/new.rs,vendor/lib/new.rs,src/format.rs");
  // Globs keep their case, unlike plain queries, so the upper-case extension finds nothing.
  EXPECT_EQ(pick("src/*.RS"), "");
  // An unclosed bracket is no usable glob. The query is then matched as ordinary text and still
  // finds the file.
  EXPECT_EQ(pick("[abc"), "[abc.txt");
  // A leading "./" and the slashes at both ends are removed before the comparison, so these
  // spellings lead to the same file.
  EXPECT_EQ(pick("./src/new.rs"), "src/new.rs");
  EXPECT_EQ(pick("/src/new.rs/"), "src/new.rs");
  EXPECT_EQ(pick("new.rs", true), "src/new.rs,vendor/lib/new.rs");
  // Queries that are blank, or become empty once their slashes are gone, select nothing. Without
  // that rule an empty text would be a part of every path.
  EXPECT_EQ(pick("   "), "");
  EXPECT_EQ(pick("/"), "");
  EXPECT_TRUE(select_untracked_paths({}, "main.rs", false, false).empty());
}

// Makes a loaded history that knows a single file, src/a.rs. Tests vary only the commit count,
// which picks the wording, and that file's co-change lists.
live_index::GitTemporalIndex ready_history(std::uint32_t commits, live_index::FileHistory history) {
  auto stats = live_index::GitTemporalIndex::empty({live_index::GitTemporalState::Kind::Ready, {}});
  stats.commits_analyzed = commits;
  stats.files["src/a.rs"] = std::move(history);
  return stats;
}

TEST(SearchFilesPieces, CoChangeListing) {
  const std::string deprecation =
      "\n\nDeprecation warning: `search_files changed_with=` is deprecated since v7.x and scheduled for removal in "
      "v8.x; prefer `rank_by=\"path+cochange\"` with `anchor_path=<path>`.";
  auto index = live_index::new_empty_live_index();
  // The loading and unavailable states are answered before the path is looked at, so the unknown
  // "x" is not reported as missing.
  auto loading = live_index::GitTemporalIndex::empty({live_index::GitTemporalState::Kind::Computing, {}});
  EXPECT_EQ(render_co_change_listing(loading, "x", index),
            "Git temporal data is still loading. Try again in a few seconds." + deprecation);
  auto unavailable = live_index::GitTemporalIndex::empty(
      live_index::GitTemporalState::unavailable("failed to open git repository: could not find repository"));
  EXPECT_EQ(render_co_change_listing(unavailable, "x", index),
            "Git temporal data unavailable: failed to open git repository: could not find repository" + deprecation);

  live_index::FileHistory none;
  // The path is looked up as given: "./src/a.rs" does not find the entry src/a.rs, and neither
  // does the backslash form below. With 19 commits the short history is blamed, while from 20 on
  // the text blames the path.
  EXPECT_EQ(render_co_change_listing(ready_history(19, none), "./src/a.rs", index),
            "'./src/a.rs' not found in git history (19 commit(s) analyzed). Co-change analysis needs more history to "
            "produce useful results." + deprecation);
  EXPECT_EQ(render_co_change_listing(ready_history(20, none), "src\\a.rs", index),
            "No git history found for 'src\\a.rs'. Check the file path is correct and that it has been committed." +
                deprecation);
  // The file is known here but has no partners. At 50 commits the text accepts that it may change
  // alone; at 49 it still points to the short history and names the thresholds.
  EXPECT_EQ(render_co_change_listing(ready_history(50, none), "src/a.rs", index),
            "No high-confidence co-change data for 'src/a.rs' (analyzed 50 commits). This file may change "
            "independently of others or only have weak coupling signals." + deprecation);
  EXPECT_EQ(render_co_change_listing(ready_history(49, none), "src/a.rs", index),
            "No high-confidence co-change data for 'src/a.rs'. Only 49 commit(s) analyzed — strong co-change needs at "
            "least 2 shared commits and Jaccard >= 0.15. Results improve with more history." + deprecation);

  live_index::FileHistory strong;
  // Each of these meets the strong threshold: the lowest has 2 shared commits and 0.2, against a
  // minimum of 2 and 0.15. The weak entry, with 1 commit and 0.1, must not show up in the body
  // while strong ones exist.
  strong.co_changes = {{"src/b.rs", 0.5f, 4}, {"src/c.rs", 0.25f, 2}, {"src/d.rs", 0.2f, 2}};
  strong.weak_co_changes = {{"src/w.rs", 0.1f, 1}};
  const std::string strong_body =
      "Match type: heuristic (git-temporal coupling)\nSource authority: current index + git temporal\nParse state: "
      "parsed\nCompleteness: full for current scope\nScope: git-temporal co-changes for `src/a.rs`\nEvidence: paths "
      "`src/b.rs`, `src/c.rs`, `src/d.rs`\n\n3 matching files\n── Co-changed files (coupling store) ──\n"
      "  src/b.rs  (50% coupled, 4 shared commits)  [0.60]\n  src/c.rs  (25% coupled, 2 shared commits)  [0.60]\n"
      "  src/d.rs  (20% coupled, 2 shared commits)  [0.60]";
  EXPECT_EQ(render_co_change_listing(ready_history(120, strong), "src/a.rs", index), strong_body + deprecation);
  // The same body at 30 commits gains a low-confidence note, placed before the deprecation text.
  // At 120 commits the note is absent.
  EXPECT_EQ(render_co_change_listing(ready_history(30, strong), "src/a.rs", index),
            strong_body +
                "\n\n⚠ Low confidence: only 30 commit(s) analyzed. Coupling scores may shift as history grows." +
                deprecation);

  live_index::FileHistory weak;
  // With no strong partner the weak list is shown instead of an empty answer, under headings that
  // call it weak.
  weak.weak_co_changes = {{"src/w.rs", 0.1f, 1}};
  auto text = render_co_change_listing(ready_history(10, weak), "src/a.rs", index);
  // Searching backwards from position 0 can only succeed at the very start, so this checks that
  // the answer begins with the weak match type.
  EXPECT_EQ(text.rfind("Match type: weak heuristic (git-temporal coupling)\n", 0), 0u) << text;
  EXPECT_NE(text.find("Scope: weak git-temporal co-change candidates for `src/a.rs`\n"), std::string::npos);
  EXPECT_NE(text.find("  src/w.rs  (10% coupled, 1 shared commits)  [0.60]\n\nLow confidence: these candidates missed "
                      "the strong threshold (2 shared commits and Jaccard >= 0.15). Use them as hints, not proof.\n"
                      "Only 10 commit(s) were analyzed, so coupling may strengthen as history grows." + deprecation),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tessarin::tools::search_tools
