/*
 * Answers path queries over the index in three ways. rank_file_candidates turns a glob or plain
 * query into a ranked, limited list; resolve_path_hint narrows a hint down to one path or a short
 * list of choices; rank_files_by_signals and sort_ranked_files reorder a ranked list by tier,
 * coupling and frecency. Until results are built, paths are mostly views into the path arena or
 * the index, which must stay alive that long. The two signal functions work as a pair: the scores
 * match the files by position.
 */
#include "live_index/ranking/path_ranking.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "common/text.h"
#include "live_index/ranking/noise.h"
#include "live_index/search/glob.h"
#include "live_index/search/path_tokens.h"
#include "live_index/version/file_lookup.h"
#include "live_index/version/path_arena.h"

namespace tessarin::live_index {
namespace {

// Only the Vendor class is shut out here; generated files stay. No gitignore rules are passed, so
// the Ignored class cannot come up.
bool admissible(std::string_view path, bool include_vendor, bool include_personal_tooling) {
  if (!include_vendor && classify_path_noise(path, nullptr) == NoiseClass::Vendor) return false;
  if (!include_personal_tooling && is_tooling_noise_path(path)) return false;
  return true;
}

// The key of the index's name map: the last piece between "/" and "\".
std::string_view last_component(std::string_view path) {
  const auto sep = [](char c) { return c == '/' || c == '\\'; };
  // Trailing separators are skipped first, so "src/a/" gives "a". The result is a view into
  // `path`, and plain_candidates relies on that to work out its offset.
  std::size_t end = path.size();
  while (end > 0 && sep(path[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && !sep(path[start - 1])) --start;
  return path.substr(start, end - start);
}

bool ends_with_ci(std::string_view s, std::string_view t) {
  return s.size() >= t.size() && text::ascii_iequals(s.substr(s.size() - t.size()), t);
}

// A limit of 0 is raised to 1, so a query with hits returns at least one file.
std::size_t clamp_limit(std::uint32_t limit) { return std::clamp<std::uint32_t>(limit, 1, kMaxPathResults); }

// The longest run of ordinary characters before any class or alternative:
// every path the glob matches contains it.
std::string_view glob_required_literal(std::string_view pattern) {
  const std::string_view head = pattern.substr(0, std::min(pattern.find_first_of("[{"), pattern.size()));
  std::string_view best;
  std::size_t start = 0;
  while (start <= head.size()) {
    std::size_t end = head.find_first_of("*?", start);
    if (end == std::string_view::npos) end = head.size();
    if (end - start > best.size()) best = head.substr(start, end - start);
    start = end + 1;
  }
  return best;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A glob of literals and "*" alone (each "*" spanning "/" too), matched
// without the automaton: the greedy match with one remembered star is exact.
bool star_match(std::string_view pattern, std::string_view s) {
  // `star` is the place of the last "*" and `mark` the place in `s` where its remainder was last
  // tried.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < s.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == s[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the rest is tried again. For
      // "a*bc" on "abbc", the first "b" fits but "c" meets "b"; the star then takes that first
      // "b", and "bc" matches the end.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

PathSearchOutcome glob_search(const LiveIndex& index, const search::Glob& glob, std::string query, std::size_t limit,
                              bool include_vendor, bool include_personal_tooling) {
  const auto arena = path_arena(index);
  // The shortcut needs a pattern without "?", "[" or "{" and a path that is pure ASCII; in every
  // other case the compiled glob decides.
  const bool stars_only = query.find_first_of("?[{") == std::string::npos;
  const auto matches = [&](std::string_view path) {
    return stars_only && is_ascii(path) ? star_match(query, path) : glob.matches(path);
  };
  std::vector<std::string_view> hits;
  // The literal only narrows the paths looked at; `matches` still tests each one in full.
  arena->for_each_containing(glob_required_literal(query), false, [&](std::size_t i) {
    const std::string_view path = arena->path(i);
    if (matches(path) && arena->admissible(i, include_vendor, include_personal_tooling)) hits.push_back(path);
  });
  if (hits.empty()) return NoMatch{std::move(query)};
  // Counted before the cut, so the caller learns how many were left out: 35 hits with a limit of
  // 20 give a total of 35 and 15 omitted.
  const std::size_t total = hits.size();
  const std::size_t keep = std::min(limit, total);
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end());
  Ranked out{std::move(query), {}, total, total > limit ? total - limit : 0};
  out.files.reserve(keep);
  // Glob hits are not graded: they share one tier and come in plain byte order of their paths.
  for (std::size_t i = 0; i < keep; ++i) out.files.push_back(RankedFile{std::string(hits[i]), {}, {}, PathTier::StrongPath});
  return out;
}

struct Candidate {
  std::string_view path;
  PathTier tier;
  std::optional<float> path_match;  // known from the step that took the path
};

// `low` is `path` lower-cased.
bool stem_starts_with(std::string_view path, std::string_view low, std::string_view token) {
  // The stem is used as an offset into `low`, which works only because lower-casing keeps every
  // byte in its place. The length test keeps the comparison inside the stem, so it never runs on
  // into the extension.
  const std::string_view stem = path_file_stem(path);
  return stem.size() >= token.size() &&
         low.substr(static_cast<std::size_t>(stem.data() - path.data()), token.size()) == token;
}

bool has_normal_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && text::is_valid_utf8(name);
}

// One pass classifies every path into the first step that takes it, so the
// steps stay disjoint without sets of taken paths. Every candidate contains
// the last token, so only those paths are looked at.
std::vector<Candidate> plain_candidates(const PathArena& arena, std::string_view query,
                                        const std::vector<std::string>& tokens, bool include_vendor,
                                        bool include_personal_tooling) {
  // A query with a slash may also match the end of a path: "ranking/noise.cpp" takes
  // "src/live_index/ranking/noise.cpp". Without a slash only the whole path counts for this first
  // step.
  const bool has_slash = query.find('/') != std::string_view::npos;
  const std::string lowered_query = text::ascii_lower(query);
  const std::string_view q = lowered_query;
  const std::string empty;
  const std::string& last = tokens.empty() ? empty : tokens.back();
  std::vector<Candidate> out;
  arena.for_each_containing(last, true, [&](std::size_t i) {
    const std::string_view path = arena.path(i);
    const std::string_view low = arena.lowered(i);
    const std::string_view name = last_component(path);
    // `name` is a view into `path`, so its offset finds the same bytes in the lowered copy.
    const std::string_view low_name = low.substr(static_cast<std::size_t>(name.data() - path.data()), name.size());
    PathTier tier;
    float level;
    if (low == q || (has_slash && low.ends_with(q))) {
      tier = PathTier::StrongPath;
      level = 1000.0f;
    } else if (!last.empty() && low_name == last) {
      tier = PathTier::Basename;
      level = 100.0f;
      // A file name hit rises to the strong tier when all earlier tokens are pieces of the path.
      // With the tokens "ranking" and "noise.cpp", "src/ranking/noise.cpp" rises and
      // "tools/noise.cpp" stays a basename hit.
      if (tokens.size() >= 2) {
        bool all = true;
        for (std::size_t t = 0; all && t + 1 < tokens.size(); ++t) all = has_path_piece_ignoring_case(path, tokens[t]);
        if (all) {
          tier = PathTier::StrongPath;
          level = 1000.0f;
        }
      }
    } else if (last.size() >= 3 && stem_starts_with(path, low, last)) {
      // Tokens under three characters do not get this step and fall through to the weaker
      // substring test.
      tier = PathTier::LoosePath;
      level = 50.0f;
    } else {
      // Every token must occur somewhere in the path, in whatever order; one that is missing drops
      // the path.
      for (const std::string& t : tokens) {
        if (low.find(t) == std::string_view::npos) return;
      }
      tier = PathTier::LoosePath;
      level = 10.0f;
    }
    // Tested last, so only paths that already match the query are checked for noise.
    if (!arena.admissible(i, include_vendor, include_personal_tooling)) return;
    // An odd file name ("..", bytes that are no UTF-8) is scored the long way.
    const bool plain = has_normal_name(name) && !tokens.empty();
    out.push_back(Candidate{path, tier, plain ? std::optional<float>(level) : std::nullopt});
  });
  return out;
}

float largest_partner_score(const CoChangeAnchor& anchor, bool include_vendor, bool include_personal_tooling) {
  // Stays 0 when no partner qualifies, and the caller then leaves the normalised coupling unset.
  // NaN and infinite scores are passed over, and excluded partners do not set the scale.
  float largest = 0.0f;
  for (const auto& [path, partner] : anchor.partners) {
    const float s = partner.coupling_score;
    if (std::isfinite(s) && s > largest && admissible(path, include_vendor, include_personal_tooling)) largest = s;
  }
  return largest;
}

}  // namespace

std::string_view path_tier_word(PathTier tier) {
  switch (tier) {
    case PathTier::CoChange: return "co-change";
    case PathTier::StrongPath: return "strong path";
    case PathTier::Basename: return "basename";
    case PathTier::LoosePath: return "loose path";
  }
  return "";
}

std::vector<std::string_view> lookup_paths_by_name(const LiveIndex& index, std::string_view name) {
  std::vector<std::string_view> out;
  // The map is searched by lower-cased name, so the lookup ignores ASCII case. An unknown name
  // gives an empty list.
  if (const PathList* list = index.paths_by_file_name.find(text::ascii_lower(name))) out = list->to_vector();
  return out;
}

PathSearchOutcome rank_file_candidates(const LiveIndex& index, std::string_view query, std::uint32_t limit,
                                       std::optional<std::string_view> current_file, const CoChangeAnchor* co_change,
                                       bool include_vendor, bool include_personal_tooling) {
  const std::size_t keep_at_most = clamp_limit(limit);
  std::string normalised = normalize_index_path(query);
  if (normalised.empty()) return EmptyQuery{};

  // A "{" alone does not make a query a glob. If the pattern does not compile, the same text goes
  // on to the plain search, and `normalised` is still whole because it is moved only on success.
  if (normalised.find_first_of("*?[") != std::string::npos) {
    auto compiled = search::Glob::compile(normalised, search::GlobMode::Path);
    if (const auto* glob = std::get_if<search::Glob>(&compiled)) {
      return glob_search(index, *glob, std::move(normalised), keep_at_most, include_vendor, include_personal_tooling);
    }
  }

  const std::vector<std::string> tokens = search::lowercase_path_tokens(normalised);
  const auto arena = path_arena(index);
  std::vector<Candidate> candidates =
      plain_candidates(*arena, normalised, tokens, include_vendor, include_personal_tooling);
  if (candidates.empty()) return NoMatch{std::move(normalised)};

  // An anchor without a path is treated as no anchor at all.
  const CoChangeAnchor* anchor = (co_change != nullptr && !co_change->anchor_path.empty()) ? co_change : nullptr;
  const float largest = anchor ? largest_partner_score(*anchor, include_vendor, include_personal_tooling) : 0.0f;

  const RankedCandidateOrder order(normalised, tokens, current_file, anchor);
  struct Keyed {
    RankedCandidateOrder::Key key;
    PathTier tier;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(candidates.size());
  // Each key is worked out once here, so the sort only compares finished keys. The level found
  // while collecting is passed along where it is known.
  for (const Candidate& c : candidates) keyed.push_back(Keyed{order.key(c.path, c.path_match), c.tier});
  // The order separates any two paths, so the sorted head is the stable sort's.
  const std::size_t total = keyed.size();
  const std::size_t keep = std::min(keep_at_most, total);
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(keep), keyed.end(),
                    [](const Keyed& a, const Keyed& b) { return RankedCandidateOrder::before(a.key, b.key); });

  Ranked out{normalised, {}, total, total > keep_at_most ? total - keep_at_most : 0};
  out.files.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    RankedFile f{std::string(keyed[i].key.path), {}, {}, keyed[i].tier};
    // This fills in what the result shows and may change the tier to CoChange, but the position
    // was already settled by the sort above.
    if (auto boost = co_change_boost(f.path, normalised, tokens, current_file, anchor)) {
      f.shared_commits = boost->first;
      f.tier = PathTier::CoChange;
      // Scaled against the strongest admissible partner: a score of 0.3 with a largest of 0.6
      // gives 0.5.
      if (largest > 0.0f) f.normalized_coupling = std::clamp(boost->second / largest, 0.0f, 1.0f);
    }
    out.files.push_back(std::move(f));
  }
  return out;
}

void sort_resolve_candidates(std::vector<std::string>& candidates, std::string_view lowered_hint) {
  // Paths that end with the hint come first, then shorter ones, then byte order. Only equal
  // strings tie, so duplicates end up side by side, as std::unique needs.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const std::string& a, const std::string& b) {
    const bool ea = ends_with_ci(a, lowered_hint);
    const bool eb = ends_with_ci(b, lowered_hint);
    if (ea != eb) return ea;
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
  });
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
}

PathResolution resolve_path_hint(const LiveIndex& index, std::string_view hint, bool include_vendor,
                                 bool include_personal_tooling) {
  std::string normalised = normalize_index_path(hint);
  if (normalised.empty()) return EmptyHint{};
  // An exact path wins at once, unless the noise settings exclude it; then the search below goes
  // on as for any other hint.
  if (index.files.contains(normalised) && admissible(normalised, include_vendor, include_personal_tooling)) {
    return Resolved{std::move(normalised)};
  }
  const std::string lowered = text::ascii_lower(normalised);
  // These are views into `normalised`, so that string may be moved from only after the folder
  // filter is done.
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= normalised.size()) {
    std::size_t end = normalised.find('/', start);
    if (end == std::string::npos) end = normalised.size();
    if (end > start) segments.push_back(std::string_view(normalised).substr(start, end - start));
    start = end + 1;
  }

  std::vector<std::string> candidates;
  // The last segment is looked up as a file name first, and the folders before it narrow the
  // result afterwards.
  for (std::string_view p : lookup_paths_by_name(index, segments.back())) {
    if (admissible(p, include_vendor, include_personal_tooling)) candidates.emplace_back(p);
  }
  // Only when no admissible file has that name is the whole hint looked for as a part of any path.
  if (candidates.empty()) {
    const auto arena = path_arena(index);
    arena->for_each_containing(lowered, true, [&](std::size_t i) {
      const std::string_view path = arena->path(i);
      if (arena->admissible(i, include_vendor, include_personal_tooling)) candidates.emplace_back(path);
    });
  }
  // Each folder segment must list the candidate, but the order of the folders is not tested here.
  // The sort below puts paths that end with the full hint first.
  for (std::size_t i = 0; i + 1 < segments.size() && !candidates.empty(); ++i) {
    const PathList* listed = index.paths_by_dir_component.find(text::ascii_lower(segments[i]));
    // A folder name the index does not know rules out every candidate, including those from the
    // substring search.
    if (listed == nullptr) {
      candidates.clear();
      break;
    }
    std::erase_if(candidates, [&](const std::string& c) { return !listed->contains(c); });
  }
  // Must come before the counts below, since it also removes duplicates: two copies of one path
  // resolve instead of being ambiguous.
  sort_resolve_candidates(candidates, lowered);

  if (candidates.empty()) return NotFound{std::move(normalised)};
  if (candidates.size() == 1) return Resolved{std::move(candidates.front())};
  // Taken before the list is cut, so that the number left out can still be reported.
  const std::size_t n = candidates.size();
  candidates.resize(std::min(n, kMaxHintCandidates));
  return Ambiguous{std::move(normalised), std::move(candidates), n > kMaxHintCandidates ? n - kMaxHintCandidates : 0};
}

std::vector<FusedScore> rank_files_by_signals(std::span<const RankedFile> entries, const FrecencyScoreMap& scores) {
  // The maximum runs over the whole map and not just over `entries`, so a file here may stay below
  // 1 because a file outside the list is used more.
  double largest = 0.0;
  scores.for_each([&](const std::string&, double s) {
    if (s > largest) largest = s;  // NaN never wins
  });
  std::vector<FusedScore> out;
  out.reserve(entries.size());
  for (const RankedFile& e : entries) {
    FusedScore f;
    // The tier's numeric value is the index, so the weight table must follow the order of the
    // enum.
    f.tier_weight = kTierWeights[static_cast<std::size_t>(e.tier)];
    f.signal_value = e.normalized_coupling ? static_cast<double>(*e.normalized_coupling) : 0.0;
    const double value = scores.empty() ? 0.0 : scores.find(e.path).value_or(0.0);
    if (largest > 0.0) {
      const double ratio = value / largest;
      // Keeps the share between 0 and 1. A NaN ratio fails both tests and passes through, which
      // sort_ranked_files allows for.
      f.normalized_frecency = ratio < 0.0 ? 0.0 : ratio > 1.0 ? 1.0 : ratio;
    }
    // Example: a tier weight of 0.5, a coupling of 1 and a frecency of 0.5 give 0.30 + 0.30 + 0.05
    // = 0.65.
    f.combined_score = (0.6 * f.tier_weight + 0.3 * f.signal_value) + 0.1 * f.normalized_frecency;
    out.push_back(f);
  }
  return out;
}

std::vector<RankedFile> sort_ranked_files(std::vector<RankedFile> entries, std::span<const FusedScore> fused) {
  // Positions are sorted in place of the files, because fused[i] belongs to entries[i] and moving
  // the files would break that link. `fused` must have an element for every entry.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto before = [&](std::size_t a, std::size_t b) {
    const double ca = fused[a].combined_score;
    const double cb = fused[b].combined_score;
    if (ca > cb) return true;
    if (cb > ca) return false;
    // Equal scores fall back to the path, which keeps the result the same from run to run.
    return entries[a].path < entries[b].path;
  };
  // A NaN score ties with every other, so the test is no strict weak order;
  // an insertion sort stays stable and well defined (at most 50 entries).
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::size_t x = order[i];
    std::size_t j = i;
    // Moves x left only past entries it strictly comes before, so ties keep their incoming order.
    for (; j > 0 && before(x, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = x;
  }
  std::vector<RankedFile> out;
  out.reserve(entries.size());
  // Each position occurs once in `order`, so no entry is moved from twice.
  for (std::size_t i : order) out.push_back(std::move(entries[i]));
  return out;
}

}  // namespace tessarin::live_index
