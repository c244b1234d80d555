/*
 * Builds the reply for a symbol lookup that failed, suggesting up to five names from the same
 * file. Each name gets a distance-like score, from containment, a common prefix or shared
 * characters, in that order of preference; the formatter sorts by it and drops names with no
 * likeness. Comparison ignores case as far as text::to_lower does, while the reply shows names as
 * they are spelled in the file.
 */
#include "tools/render/missing_symbol.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "common/text.h"
#include "tools/render/chars.h"

namespace tessarin::tools::render {
namespace {

// The pieces are views into the argument, so the string passed in must outlive them.
std::vector<std::string_view> chars_of(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = char_length_at(s, i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::vector<CloseMatchCandidate> close_match_candidates(const std::vector<std::string>& names, std::string_view q) {
  std::vector<CloseMatchCandidate> out;
  std::string lq = text::to_lower(q);
  auto q_chars = chars_of(lq);
  std::unordered_set<std::string_view> q_set(q_chars.begin(), q_chars.end());
  // Names shorter than two bytes are left out unless the request is itself that short; otherwise a
  // name such as "i" would match each request containing an i.
  std::size_t gate = std::min<std::size_t>(q.size(), 2);
  for (const std::string& n : names) {
    if (n.size() < gate) continue;
    std::string ln = text::to_lower(n);
    std::size_t longest = std::max(q.size(), n.size());
    std::size_t score = kNoMatchScore;
    if (ln.find(lq) != std::string::npos || lq.find(ln) != std::string::npos) {
      score = 0;
    } else {
      auto n_chars = chars_of(ln);
      std::size_t p = 0;
      while (p < q_chars.size() && p < n_chars.size() && q_chars[p] == n_chars[p]) ++p;
      if (p > 0) {
        // Length of the longer name minus the common prefix: "parseFile" against "parse_line"
        // shares 5 characters, so 10 - 5 = 5.
        score = longest - p;
      } else {
        // Distinct characters count once, wherever they stand: "load" against "fold" shares o, l
        // and d, so the score is 4 - 3 = 1.
        std::unordered_set<std::string_view> shared;
        for (auto c : n_chars)
          if (q_set.contains(c)) shared.insert(c);
        if (!shared.empty()) score = longest - shared.size();
      }
    }
    // The candidate points at the caller's string, so names must outlive the result and stay
    // unchanged.
    out.push_back({&n, score});
  }
  return out;
}

std::string format_symbol_not_in_file(std::string_view path, const std::vector<std::string>& names,
                                      std::string_view requested) {
  if (names.empty()) {
    return fmt::format(
        "No symbol {} in {}. This file has no indexed symbols \xE2\x80\x94 it may use top-level statements, "
        "expression-bodied code, or a syntax not extracted by the parser. Use get_file_content without around_symbol "
        "to read the raw file.",
        requested, path);
  }
  auto candidates = close_match_candidates(names, requested);
  // Equal scores keep the file's order. kNoMatchScore is the largest value and sorts last, so it
  // takes one of the five places only when real matches run out.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const CloseMatchCandidate& a, const CloseMatchCandidate& b) { return a.score < b.score; });
  std::string matches;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < candidates.size() && i < 5; ++i) {
    if (candidates[i].score == kNoMatchScore) continue;
    if (kept++ > 0) matches += ", ";
    matches += *candidates[i].name;
  }
  if (kept == 0) {
    return fmt::format(
        "No symbol {} in {}. No close matches found. Use get_file_context with sections=['outline'] to see all {} "
        "symbols in this file.",
        requested, path, names.size());
  }
  return fmt::format(
      "No symbol {} in {}. Close matches: {}. Use get_file_context with sections=['outline'] for the full list ({} "
      "symbols).",
      requested, path, matches, names.size());
}

}  // namespace tessarin::tools::render
