/*
 * Tests three things built on stored paths: ranking files for a query, resolving a hint to a
 * single path, and fusing tier, co-change and history signals into a final order. The search and
 * resolve cases build a LiveIndex from bare path strings, run one call against it, and unpack the
 * variant that comes back. Small helpers turn results into plain lists of paths and tiers, so one
 * comparison covers membership, labels and order. The fusion cases need no index: they hand ranked
 * entries and a score map straight to the scoring and sorting functions.
 */
#include "live_index/ranking/path_ranking.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <map>
#include <ranges>

#include "common/text.h"
#include "live_index/search/glob.h"
#include "live_index/search/path_tokens.h"
#include "live_index/version/file_lookup.h"
#include "support/support.h"

namespace tessarin::live_index {
namespace {

// The records carry a path and no content, so what these tests see depends on paths alone. The
// empty flag is set by hand after the loop, since it starts from a new empty index.
LiveIndex index_of(const std::vector<std::string>& paths) {
  LiveIndex idx = new_empty_live_index();
  for (const std::string& p : paths) {
    IndexedFile f;
    f.relative_path = p;
    add_file_derived_entries(idx, p, std::move(f));
  }
  idx.is_empty = paths.empty();
  return idx;
}

// A wrong outcome is recorded without stopping the test, and an empty Ranked comes back. Callers
// that index into files should therefore know the search matches, or assert the size first.
Ranked ranked(const PathSearchOutcome& o) {
  const auto* r = std::get_if<Ranked>(&o);
  EXPECT_NE(r, nullptr);
  return r ? *r : Ranked{};
}

using Tiers = std::vector<std::pair<std::string, PathTier>>;
Tiers tiers_of(const PathSearchOutcome& o) {
  Tiers out;
  // The loop binds to a member of the returned temporary, which keeps the whole Ranked alive until
  // the loop ends. Getting the list through a further function call on that temporary would not
  // have the same guarantee before C++23.
  for (const RankedFile& f : ranked(o).files) out.emplace_back(f.path, f.tier);
  return out;
}

// Defaults describe a plain search: no current file, no co-change anchor, vendor paths hidden. The
// last flag of rank_file_candidates is fixed at false, so no test here covers it being true.
PathSearchOutcome search(const LiveIndex& idx, std::string_view query, std::uint32_t limit = 20,
                         std::optional<std::string_view> current = std::nullopt, const CoChangeAnchor* anchor = nullptr,
                         bool vendor = false) {
  return rank_file_candidates(idx, query, limit, current, anchor, vendor, false);
}

constexpr auto S = PathTier::StrongPath;
constexpr auto B = PathTier::Basename;
constexpr auto L = PathTier::LoosePath;
constexpr auto C = PathTier::CoChange;

// A limit of 0 is raised to 1 and a limit of 80 is lowered to 50, while total stays at the full
// match count. So omitted is total less the files returned: 60 - 1 = 59, then 60 - 50 = 10.
TEST(RankFileCandidates, LimitIsClampedWhileTotalCountsAll) {
  std::vector<std::string> paths;
  // The numbers are zero-padded so that byte order equals numeric order; unpadded, f10 would sort
  // before f2 and the check on files[49] would not hold.
  for (int i = 0; i < 60; ++i) paths.push_back(fmt::format("d/f{:02}.rs", i));
  const LiveIndex idx = index_of(paths);
  const Ranked& one = ranked(search(idx, "f", 0));
  ASSERT_EQ(one.files.size(), 1u);
  EXPECT_EQ(one.total, 60u);
  EXPECT_EQ(one.omitted, 59u);
  EXPECT_EQ(one.files[0].path, "d/f00.rs");
  const Ranked& many = ranked(search(idx, "f", 80));
  EXPECT_EQ(many.files.size(), 50u);
  EXPECT_EQ(many.total, 60u);
  EXPECT_EQ(many.omitted, 10u);
  EXPECT_EQ(many.files[49].path, "d/f49.rs");
}

TEST(RankFileCandidates, EmptyQueriesAndMisses) {
  const LiveIndex idx = index_of({"a.rs"});
  // Emptiness is judged after normalizing: blanks, slashes, a lone backslash and repeated "./"
  // leave nothing to search for.
  for (const char* q : {"", "   ", "./", "/", "././/", "\\"}) {
    EXPECT_TRUE(std::holds_alternative<EmptyQuery>(search(idx, q))) << q;
  }
  // The miss reports the normalized query, with outer blanks, the leading dot segment and the
  // trailing separator gone, and not the text as typed.
  const auto miss = search(idx, " .\\zzz\\ ");
  ASSERT_TRUE(std::holds_alternative<NoMatch>(miss));
  EXPECT_EQ(std::get<NoMatch>(miss).query, "zzz");
}

TEST(RankFileCandidates, GlobMode) {
  const LiveIndex idx = index_of({"src/b.rs", "src/a/b.rs", "src/A.rs", "lib/c.rs", "[abc.rs", "node_modules/x.rs"});
  // Globs are case-sensitive, unlike plain queries: *.RS finds none of the .rs paths.
  EXPECT_TRUE(std::holds_alternative<NoMatch>(search(idx, "*.RS")));
  // Byte order, all strong, whatever the current file says.
  EXPECT_EQ(tiers_of(search(idx, "src/*.rs", 20, "lib/c.rs")),
            (Tiers{{"src/A.rs", S}, {"src/a/b.rs", S}, {"src/b.rs", S}}));
  // Of the six paths, the one under node_modules is hidden, which leaves 5 matches; a limit of 2
  // then omits 3. Asking for vendor paths brings the total to 6.
  const Ranked& cut = ranked(search(idx, "*.rs", 2));
  EXPECT_EQ(cut.total, 5u);
  EXPECT_EQ(cut.omitted, 3u);
  EXPECT_EQ(cut.query, "*.rs");
  EXPECT_EQ(ranked(search(idx, "*.rs", 20, std::nullopt, nullptr, true)).total, 6u);
  EXPECT_EQ(ranked(search(idx, "{lib,src}/?.rs")).total, 3u);
  // Every glob gives what the automaton says, shortcuts or not.
  const std::vector<std::string> odd = {"src/b.rs", "src/a/b.rs", "ab", "a*b", "a\\b", "é/x.rs", "x/é.rs", "aaab", "b"};
  const LiveIndex oddidx = index_of(odd);
  for (const char* g : {"*.rs", "src/*", "*a*b*", "**/b.rs", "*", "a*b", "a\\*", "*/*.rs", "?/x.rs", "*é*", "aa*ab"}) {
    // The pattern is normalized before compiling, as the paths side expects, and the expected list
    // comes from matching each path directly. The assertion must come first, because std::get
    // throws on the wrong alternative.
    const auto compiled = search::Glob::compile(normalize_index_path(g), search::GlobMode::Path);
    ASSERT_TRUE(std::holds_alternative<search::Glob>(compiled)) << g;
    std::vector<std::string> want;
    for (const std::string& p : odd) {
      if (std::get<search::Glob>(compiled).matches(p)) want.push_back(p);
    }
    // The list of odd paths is in no particular order while glob results come in byte order, so
    // the expected matches are sorted before comparing.
    std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    const PathSearchOutcome o = search(oddidx, g, 50);
    // When nothing matches there is no Ranked to read and got stays empty, which is the right
    // answer if the automaton matched nothing either. The limit of 50 exceeds the nine paths, so
    // no match is cut off.
    if (const auto* r = std::get_if<Ranked>(&o)) {
      for (const RankedFile& f : r->files) got.push_back(f.path);
    }
    EXPECT_EQ(got, want) << g;
  }
  // An unclosed class is no glob: searched as plain text.
  EXPECT_EQ(tiers_of(search(idx, "[abc")), (Tiers{{"[abc.rs", L}}));
}

TEST(RankFileCandidates, Tiers) {
  const LiveIndex idx = index_of({"main.rs", "src/main.rs", "lib/Main.RS", "tools/main.rs.bak", "a/src/main.rs",
                                  "lib/main.rs", "docs/manual.md", "node_modules/x/index.js", "dist/app.js"});
  // Without a slash in the query, only a path equal to it is strong; src/main.rs is just a
  // basename match. The .bak file is loose because its stem, main.rs, starts with the query.
  // a/src/main.rs comes last of its tier although "a" sorts first, so byte order alone does not
  // decide.
  EXPECT_EQ(tiers_of(search(idx, "main.rs")), (Tiers{{"main.rs", S},
                                                     {"lib/Main.RS", B},
                                                     {"lib/main.rs", B},
                                                     {"src/main.rs", B},
                                                     {"a/src/main.rs", B},
                                                     {"tools/main.rs.bak", L}}));
  // Words before the last must each equal a whole path component, in any letter case, to lift a
  // basename match to strong. Here "src" does that for two paths, while lib/main.rs has no such
  // component and stays a basename match.
  EXPECT_EQ(tiers_of(search(idx, "src main.rs")), (Tiers{{"src/main.rs", S},
                                                         {"a/src/main.rs", S},
                                                         {"main.rs", B},
                                                         {"lib/Main.RS", B},
                                                         {"lib/main.rs", B},
                                                         {"tools/main.rs.bak", L}}));
  EXPECT_EQ(tiers_of(search(idx, "SRC/MAIN.RS")), (Tiers{{"src/main.rs", S}, {"a/src/main.rs", S},
                                                         {"main.rs", B}, {"lib/Main.RS", B}, {"lib/main.rs", B},
                                                         {"tools/main.rs.bak", L}}));
  // Two bytes: no stem step, substring matches only.
  EXPECT_EQ(tiers_of(search(idx, "ma", 3)), (Tiers{{"main.rs", L}, {"lib/Main.RS", L}, {"lib/main.rs", L}}));
  // The limit of 3 above cuts the list, not the count: six paths containing "main" and
  // docs/manual.md make 7.
  EXPECT_EQ(ranked(search(idx, "ma")).total, 7u);
  // Vendor folders hide unless asked for; generated files do not.
  EXPECT_TRUE(std::holds_alternative<NoMatch>(search(idx, "index.js")));
  EXPECT_EQ(tiers_of(search(idx, "index.js", 20, std::nullopt, nullptr, true)),
            (Tiers{{"node_modules/x/index.js", B}}));
  EXPECT_EQ(tiers_of(search(idx, "app.js")), (Tiers{{"dist/app.js", B}}));
  // Words in any order find the path containing them all.
  EXPECT_EQ(tiers_of(search(idx, "md docs")), (Tiers{{"docs/manual.md", L}}));
}

// The one-pass scan and its shortcuts against the steps taken one by one
// and the order computed from scratch, over awkward paths.
TEST(RankFileCandidates, ScanAgreesWithTheStepsAndTheFullOrder) {
  // These paths probe the edges of name and stem handling: dot files, a trailing slash, a
  // backslash inside a name, a byte that is not UTF-8, a blank, double extensions, and twins that
  // differ in letter case.
  const std::vector<std::string> paths = {
      "a/..",         "x/bad\xff.rs",  "dir/.hidden",      "Main.RS",       "a\\b.rs",     "src/main.rs",
      "src/mainx.rs", "lib/src/main.rs", "docs/main.rs.md", "main",          "m/a/i/n.rs",    "src/ma in.rs",
      "trail/",       "x/.git",         "x/.gitignore",     "deep/a/b/c.rs", "c.rs",          "b/c.rs.orig",
      "tools/..x",    "ab/c.rs",        "src/a/b.rs",       "SRC/A/B.RS",    "x.tar.gz",      "under_score/z"};
  const LiveIndex idx = index_of(paths);
  const char* queries[] = {"main.rs", "src main.rs", "SRC/MAIN.RS", "ma", "mai", "c.rs", "b/c.rs", ".git", "..",
                           "\xff", "a", "src/a", "x.tar", "z", "/ /", "in.rs", "a b c", "A/B.rs", "tar.gz"};
  for (const char* q : queries) {
    const PathSearchOutcome o = search(idx, q, 50);
    const std::string norm = normalize_index_path(q);
    const std::vector<std::string> tokens = search::lowercase_path_tokens(norm);
    const std::string lq = text::ascii_lower(norm);
    const bool slash = norm.find('/') != std::string::npos;
    const std::string last = tokens.empty() ? "" : tokens.back();
    std::map<std::string, PathTier> expected;
    for (const std::string& p : paths) {
      const std::string lp = text::ascii_lower(p);
      // With a slash in the query, a plain suffix is enough and need not start at a component. For
      // b/c.rs, the path ab/c.rs is strong, just as deep/a/b/c.rs is.
      if (lp == lq || (slash && lp.ends_with(lq))) {
        expected[p] = S;
      } else if (!last.empty() && lookup_paths_by_name(idx, last).size() > 0 &&
                 std::ranges::count(lookup_paths_by_name(idx, last), std::string_view(p)) > 0) {
        // A single-word query can't be lifted here, so it stays a basename match. With more words,
        // the last one has already matched the file name, and the loop looks for each of the
        // others among the components, stopping at the first one missing.
        bool all = tokens.size() >= 2;
        for (std::size_t t = 0; all && t + 1 < tokens.size(); ++t) {
          bool found = false;
          for (const auto piece : std::views::split(std::string_view(p), '/')) {
            found = found || text::ascii_iequals(std::string_view(piece.begin(), piece.end()), tokens[t]);
          }
          all = found;
        }
        expected[p] = all ? S : B;
      } else if (last.size() >= 3 && text::ascii_lower(path_file_stem(p)).starts_with(last)) {
        // The order of the branches matters, since a path takes the first tier it fits. Stem
        // prefixes need at least three bytes: "mai" reaches src/mainx.rs this way, while "ma"
        // falls through to the substring test below.
        expected[p] = L;
      } else if (std::ranges::all_of(tokens, [&](const std::string& t) { return lp.find(t) != std::string::npos; })) {
        // Each word may occur anywhere in the path, in any order. With no words at all the test is
        // true, so a query that yields no tokens but is not empty expects every path left over
        // from the branches above.
        expected[p] = L;
      }
    }
    if (expected.empty()) {
      EXPECT_TRUE(std::holds_alternative<NoMatch>(o)) << q;
      continue;
    }
    const Ranked r = ranked(o);
    std::map<std::string, PathTier> got;
    // The map compares membership and tiers and forgets the order, which the loop below checks
    // separately.
    for (const RankedFile& f : r.files) got[f.path] = f.tier;
    EXPECT_EQ(got, expected) << q;
    // The comparator gets no current file and no anchor, matching the search above. It must hold
    // strictly between neighbours, so a repeated path or an undecided pair fails too.
    const RankedCandidateOrder full(norm, tokens, std::nullopt, nullptr);
    for (std::size_t i = 0; i + 1 < r.files.size(); ++i) {
      EXPECT_TRUE(full(r.files[i].path, r.files[i + 1].path)) << q << ": " << r.files[i].path << " / " << r.files[i + 1].path;
    }
  }
}

// All three are basename matches. A current file in deep/inner pulls its neighbour ahead of the
// shorter paths; without one, a/util.rs leads.
TEST(RankFileCandidates, CurrentFileOrdersWithinEqualScores) {
  const LiveIndex idx = index_of({"a/util.rs", "deep/inner/util.rs", "z/util.rs"});
  EXPECT_EQ(ranked(search(idx, "util.rs", 20, "deep/inner/x.rs")).files[0].path, "deep/inner/util.rs");
  EXPECT_EQ(ranked(search(idx, "util.rs")).files[0].path, "a/util.rs");
}

TEST(RankFileCandidates, CoChangePartnersAreRelabelledNotAdded) {
  const LiveIndex idx = index_of({"core/lib.rs", "net/lib.rs", "ui/lib.rs", "one/lib.rs", "vendor/lib.rs"});
  // Each partner holds its shared commits and its coupling. gone/lib.rs is not in the index and
  // must not appear in the results, one/lib.rs is too weak to be relabelled, and vendor/lib.rs
  // counts only when vendor paths are included.
  CoChangeAnchor anchor{"core/lib.rs",
                        {{"net/lib.rs", {3, 0.4f}},
                         {"ui/lib.rs", {2, 0.8f}},
                         {"one/lib.rs", {1, 0.1f}},
                         {"vendor/lib.rs", {9, 4.0f}},
                         {"gone/lib.rs", {7, 0.6f}}}};
  // Partners are ordered by coupling, not by commits: ui with 2 commits precedes net with 3.
  // Coupling is scaled by the strongest visible partner, so 0.8 becomes 1.0 and 0.4 becomes 0.5.
  // These ratios are exact in float because they differ by a power of two, which is why plain
  // equality works.
  const Ranked& r = ranked(search(idx, "lib.rs", 20, std::nullopt, &anchor));
  EXPECT_EQ(tiers_of(search(idx, "lib.rs", 20, std::nullopt, &anchor)),
            (Tiers{{"ui/lib.rs", C}, {"net/lib.rs", C}, {"one/lib.rs", B}, {"core/lib.rs", B}}));
  EXPECT_EQ(r.files[0].shared_commits, 2u);
  EXPECT_EQ(r.files[0].normalized_coupling, 1.0f);  // the strongest non-noise partner
  EXPECT_EQ(r.files[1].shared_commits, 3u);
  EXPECT_EQ(r.files[1].normalized_coupling, 0.5f);
  // A partner that is not relabelled has both fields unset, not zero.
  EXPECT_FALSE(r.files[2].shared_commits);
  EXPECT_FALSE(r.files[2].normalized_coupling);
  // With vendor paths included the noise partner is found, strongest, and sets the scale.
  const Ranked& v = ranked(search(idx, "lib.rs", 20, std::nullopt, &anchor, true));
  EXPECT_EQ(v.files[0].path, "vendor/lib.rs");
  EXPECT_EQ(v.files[0].normalized_coupling, 1.0f);
  // The scale is now 4.0, so ui drops from 1.0 to 0.8 / 4.0 = 0.2.
  EXPECT_EQ(v.files[1].normalized_coupling, 0.2f);
  // A query that does not name the anchor turns co-change off.
  EXPECT_EQ(tiers_of(search(idx, "ui", 1, std::nullopt, &anchor)), (Tiers{{"ui/lib.rs", L}}));
}

TEST(LookupPathsByName, CaseInsensitiveInStoredOrder) {
  const LiveIndex idx = index_of({"b/Lib.rs", "a/lib.rs", "c/lib.rsx"});
  // The whole file name must match, so lib.rsx is left out. The result is in byte order of the
  // paths, not in the order they were added.
  EXPECT_EQ(lookup_paths_by_name(idx, "LIB.RS"), (std::vector<std::string_view>{"a/lib.rs", "b/Lib.rs"}));
  EXPECT_TRUE(lookup_paths_by_name(idx, "nope").empty());
}

TEST(ResolvePathHint, Outcomes) {
  std::vector<std::string> paths = {"src/lib.rs",     "other/lib.rs",        "src/main.rs",     "tools/x/main.rs",
                                    "src/gui/button.tsx", "ui/panel.tsx",    "src/mybutton",    "a/buttons.rs",
                                    "vendor/lib/util.js", "README"};
  for (int i = 0; i < 12; ++i) paths.push_back(fmt::format("pkg{:02}/index.ts", i));
  const LiveIndex idx = index_of(paths);
  // Folds the four outcomes into one string, so that a failing comparison prints which outcome
  // came back.
  const auto resolved = [&](std::string_view hint, bool vendor = false) -> std::string {
    const PathResolution r = resolve_path_hint(idx, hint, vendor, false);
    if (const auto* ok = std::get_if<Resolved>(&r)) return ok->path;
    if (std::holds_alternative<NotFound>(r)) return "(not found: " + std::get<NotFound>(r).hint + ")";
    if (std::holds_alternative<EmptyHint>(r)) return "(empty)";
    return "(ambiguous)";
  };
  EXPECT_EQ(resolved("src\\Lib.rs"), "src/lib.rs");
  EXPECT_EQ(resolved("./src/lib.rs/"), "src/lib.rs");
  EXPECT_EQ(resolved("readme"), "README");
  // A partial path must start at a component. src/gui/button.tsx ends with these very bytes but is
  // refused, whereas the ranked search would accept such a suffix.
  EXPECT_EQ(resolved("ui/button.tsx"), "(not found: ui/button.tsx)");
  // A wrong folder is not forgiven: the hint does not fall back to the files named lib.rs.
  EXPECT_EQ(resolved("srx/lib.rs"), "(not found: srx/lib.rs)");
  EXPECT_EQ(resolved("gui/button.tsx"), "src/gui/button.tsx");
  // Even the exact stored path is not found while vendor paths are excluded.
  EXPECT_EQ(resolved("vendor/lib/util.js"), "(not found: vendor/lib/util.js)");
  EXPECT_EQ(resolved("vendor/lib/util.js", true), "vendor/lib/util.js");
  for (const char* empty : {"//", "   ", "./", ""}) EXPECT_EQ(resolved(empty), "(empty)") << empty;

  const auto ambiguous = [&](std::string_view hint) {
    const PathResolution r = resolve_path_hint(idx, hint, false, false);
    const auto* a = std::get_if<Ambiguous>(&r);
    EXPECT_NE(a, nullptr) << hint;
    return a ? *a : Ambiguous{};
  };
  const Ambiguous mains = ambiguous("main.rs");
  EXPECT_EQ(mains.candidates, (std::vector<std::string>{"src/main.rs", "tools/x/main.rs"}));
  EXPECT_EQ(mains.omitted, 0u);
  // No file named "button": the scan lists what contains it, the ones ending with it first.
  EXPECT_EQ(ambiguous("Button").candidates,
            (std::vector<std::string>{"src/mybutton", "a/buttons.rs", "src/gui/button.tsx"}));
  // At most ten candidates are listed and the rest are counted, so twelve files leave 2 omitted.
  const Ambiguous twelve = ambiguous("index.ts");
  EXPECT_EQ(twelve.candidates.size(), 10u);
  EXPECT_EQ(twelve.omitted, 2u);
  EXPECT_EQ(twelve.candidates.front(), "pkg00/index.ts");
  EXPECT_EQ(twelve.hint, "index.ts");
}

// Runs against the source tree on disk, so it needs all three folders to exist; the directory
// iterator throws on a missing one. The hint leaves out "src", so it resolves just as long as a
// single file ends with that path.
TEST(ResolvePathHint, ThisRepositorysOwnTree) {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  const fs::path root = testkit::source_dir();
  for (const char* top : {"src", "tests", "bench"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / top)) {
      // generic_string writes forward slashes on every platform, the form the expected path has.
      if (e.is_regular_file()) paths.push_back(e.path().lexically_relative(root).generic_string());
    }
  }
  const LiveIndex idx = index_of(paths);
  const PathResolution r = resolve_path_hint(idx, "LIVE_INDEX\\TRIGRAM\\Trigram.H", false, false);
  ASSERT_TRUE(std::holds_alternative<Resolved>(r));
  EXPECT_EQ(std::get<Resolved>(r).path, "src/live_index/trigram/trigram.h");
}

TEST(SortResolveCandidates, DropsAdjacentRepeats) {
  // The repeats are apart on purpose: sorting brings them together, and then one is dropped. Paths
  // ending in the hint's name go first, so a.rs.bak comes last despite its bytes.
  std::vector<std::string> c = {"x/a.rs", "a.rs.bak", "x/a.rs", "b/a.rs"};
  sort_resolve_candidates(c, "a.rs");
  EXPECT_EQ(c, (std::vector<std::string>{"b/a.rs", "x/a.rs", "a.rs.bak"}));
}

// The fields are filled by position, with the shared commit count left unset, so a change in the
// order of RankedFile's members must be followed here.
RankedFile entry(std::string path, PathTier tier, std::optional<float> coupling = std::nullopt) {
  return RankedFile{std::move(path), coupling, std::nullopt, tier};
}

std::vector<std::string> fused_order(std::vector<RankedFile> entries, const FrecencyScoreMap& scores) {
  // Scoring has to finish before the entries are moved into the sort on the next lines.
  const auto fused = rank_files_by_signals(entries, scores);
  std::vector<std::string> out;
  for (const RankedFile& f : sort_ranked_files(std::move(entries), fused)) out.push_back(f.path);
  return out;
}

FrecencyScoreMap scores_of(std::initializer_list<std::pair<const char*, double>> items) {
  FrecencyScoreMap m;
  for (const auto& [p, s] : items) m.insert(p, s);
  return m;
}

TEST(FusedOrder, TiersFrecencyAndTies) {
  // Ordered comparisons with NaN are false, so an unguarded comparator could make NaN tie with
  // everything and break the strict ordering that sorting needs.
  const double nan = std::nan("");
  // Each case lists entries out of their final order or picks names that byte order alone would
  // arrange differently, where a signal is meant to decide. In the co-change case w.rs would win a
  // tie, so x.rs in front shows that the basename tier outweighs full coupling.
  struct Case {
    const char* name;
    std::vector<RankedFile> entries;
    FrecencyScoreMap scores;
    std::vector<std::string> order;
  } cases[] = {
      {"all scores reset: by tier, then path",
       {entry("z/l.rs", PathTier::LoosePath), entry("b.rs", PathTier::Basename), entry("y.rs", PathTier::StrongPath),
        entry("a.rs", PathTier::Basename)},
       scores_of({{"z/l.rs", 0.0}, {"b.rs", 0.0}}),
       {"y.rs", "a.rs", "b.rs", "z/l.rs"}},
      {"history never lifts a basename over a strong path",
       {entry("hot.rs", PathTier::Basename), entry("cold.rs", PathTier::StrongPath)},
       scores_of({{"hot.rs", 9.0}}),
       {"cold.rs", "hot.rs"}},
      {"within a tier the stronger history first",
       {entry("a.rs", PathTier::StrongPath), entry("b.rs", PathTier::StrongPath)},
       scores_of({{"a.rs", 2.0}, {"b.rs", 4.0}}),
       {"b.rs", "a.rs"}},
      {"keys compare as paths, case-sensitively",
       {entry("src/A.rs", PathTier::StrongPath), entry("src/b.rs", PathTier::StrongPath),
        entry("src/c.rs", PathTier::StrongPath)},
       scores_of({{"src/a.rs", 5.0}, {"src\\b.rs", 1.0}, {"src//c.rs/", 2.0}}),
       {"src/c.rs", "src/b.rs", "src/A.rs"}},
      {"equal scores in byte order, a prefix first",
       {entry("a.rs", PathTier::StrongPath), entry("src/a.rs", PathTier::StrongPath), entry("B.rs", PathTier::StrongPath),
        entry("src/a", PathTier::StrongPath)},
       {},
       {"B.rs", "a.rs", "src/a", "src/a.rs"}},
      {"a NaN score is never the largest and ties by path",
       {entry("b.rs", PathTier::StrongPath), entry("a.rs", PathTier::StrongPath), entry("c.rs", PathTier::StrongPath)},
       scores_of({{"a.rs", nan}, {"b.rs", 1.0}, {"c.rs", 0.5}}),
       {"a.rs", "b.rs", "c.rs"}},
      {"co-change signal counts",
       {entry("x.rs", PathTier::Basename), entry("w.rs", PathTier::CoChange, 1.0f)},
       {},
       {"x.rs", "w.rs"}},
  };
  // fused_order takes the entries by value, so the case keeps its own copy.
  for (Case& c : cases) EXPECT_EQ(fused_order(c.entries, c.scores), c.order) << c.name;

  const auto fused = rank_files_by_signals(std::vector<RankedFile>{entry("a.rs", PathTier::StrongPath),
                                                                   entry("b.rs", PathTier::Basename)},
                                           scores_of({{"a.rs", 1.0}, {"b.rs", 2.0}}));
  ASSERT_EQ(fused.size(), 2u);
  // History is scaled by the largest score: b.rs gets 2.0 / 2.0 = 1.0. Even so its combined score
  // stays below that of the strong path, which has the weaker history.
  EXPECT_DOUBLE_EQ(fused[0].combined_score, 0.65);
  EXPECT_DOUBLE_EQ(fused[1].combined_score, 0.46);
  EXPECT_EQ(fused[1].normalized_frecency, 1.0);
  EXPECT_TRUE(rank_files_by_signals({}, {}).empty());
  EXPECT_EQ(fused_order({entry("only.rs", PathTier::LoosePath)}, {}), (std::vector<std::string>{"only.rs"}));
}

}  // namespace
}  // namespace tessarin::live_index
