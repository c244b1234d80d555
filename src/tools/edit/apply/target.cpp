/*
 * Resolves a symbol selector to one record of a file, or to an error text that helps the caller
 * retry. resolve_symbol_for_edit leaves the lookup to live_index and turns its outcome into a
 * target or a message; a miss also runs did_you_mean_suffix. That prepares the query once, scores
 * the file's distinct names with score_candidate and ranks them. Similarity is measured on text
 * stripped of separators, the prefix rule on lowered text that still has them.
 */
#include "tools/edit/apply/target.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "common/text.h"
#include "live_index/version/disambiguation.h"

namespace tessarin::tools::edit {
namespace {

// A scored name with its sort keys; the line is that of the first record bearing the name.
struct NameSuggestion {
  std::uint64_t distance = 0;
  std::uint32_t line = 0;
  std::uint16_t score = 0;
  std::string name;
};

bool alphabetic_or_numeric(char32_t cp) {
  // ASCII is settled here without asking ICU; "_" is neither letter nor digit, which is what makes
  // it a separator below.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const std::int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Each non-empty note begins with a space, so it can be appended directly to the message.
std::string parse_note(const live_index::ParseStatus& status) {
  switch (status.state) {
    case live_index::ParseState::Parsed:
      return {};
    case live_index::ParseState::Partial:
      return fmt::format(" (file partially parsed with errors: {} \u2014 some symbols may be missing)", status.message);
    case live_index::ParseState::Failed:
      return fmt::format(" (file failed to parse: {} \u2014 symbol tools unavailable for this file)", status.message);
  }
  return {};
}

// The lowered query is a proper prefix of the lowered name and the name goes
// on with a separator.
bool separator_prefix(std::string_view lowered_query, std::string_view lowered_name) {
  // The size test comes first so that a code point is left to read after the prefix. "get" passes
  // for "get_user" but not for "getter".
  if (lowered_name.size() <= lowered_query.size() || !lowered_name.starts_with(lowered_query)) return false;
  std::size_t i = lowered_query.size();
  return !alphabetic_or_numeric(text::next_code_point(lowered_name, i));
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Full lower-casing; ASCII text, the common case, without the ICU round trip.
std::string lower_text(std::string_view s) { return is_ascii(s) ? text::ascii_lower(s) : text::to_lower(s); }

// Dropping separators makes spellings meet: "get_user" and "getUser" both end as "getuser" once
// lowered, at distance 0.
std::string keep_alphabetic_or_numeric(std::string_view lowered) {
  std::string out;
  out.reserve(lowered.size());
  for (std::size_t i = 0; i < lowered.size();) {
    const auto c = static_cast<unsigned char>(lowered[i]);
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(lowered[i]);
      ++i;
      continue;
    }
    const char32_t cp = text::next_code_point(lowered, i);
    if (alphabetic_or_numeric(cp)) text::append_utf8(out, cp);
  }
  return out;
}

// Code points of valid UTF-8.
std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx).
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::vector<char32_t> collect_name_chars(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(text::next_code_point(text, i));
  return out;
}

std::string normalize_name_for_match(std::string_view name) {
  return keep_alphabetic_or_numeric(lower_text(name));
}

namespace {

// Levenshtein distance when it is at most 3: only the diagonal band of
// width 7 can hold such values, and a row whose band exceeds 3 ends it.
template <typename T>
std::optional<std::uint64_t> bounded_distance(const T* x, std::size_t n, const T* y, std::size_t m) {
  constexpr std::size_t kMax = 3;
  // A common prefix or suffix changes no distance; names often share long ones.
  while (n > 0 && m > 0 && *x == *y) {
    // "parse_file" against "parse_fle" shrinks to "i" against nothing, which leaves a single row
    // to compute.
    ++x;
    ++y;
    --n;
    --m;
  }
  while (n > 0 && m > 0 && x[n - 1] == y[m - 1]) {
    --n;
    --m;
  }
  // Each surplus character costs at least one edit. This also ensures that the final cell lies
  // inside the band.
  if ((n > m ? n - m : m - n) > kMax) return std::nullopt;
  // Stands for every distance above the limit; capping at it loses nothing, since costs only add
  // up.
  constexpr std::size_t kFar = kMax + 1;
  std::vector<std::size_t> prev(m + 1, kFar), cur(m + 1, kFar);
  // Row 0: turning an empty prefix into j characters takes j insertions.
  for (std::size_t j = 0; j <= std::min(m, kMax); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    // For i = 5 and m = 10 the band is columns 2 to 8.
    const std::size_t lo = i > kMax ? i - kMax : 0;
    const std::size_t hi = std::min(m, i + kMax);
    // After the swap this row still holds values from two rows ago. The fill reaches one cell past
    // the band on both sides because the left one is read as cur[j - 1] in this row and the right
    // one as prev[j] in the next.
    std::fill(cur.begin() + static_cast<std::ptrdiff_t>(lo > 0 ? lo - 1 : 0),
              cur.begin() + static_cast<std::ptrdiff_t>(std::min(m, hi + 1) + 1), kFar);
    std::size_t best = kFar;
    for (std::size_t j = lo; j <= hi; ++j) {
      std::size_t v;
      if (j == 0) {
        v = i;
      } else {
        v = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
      }
      cur[j] = std::min(v, kFar);
      best = std::min(best, cur[j]);
    }
    // A later row cannot fall below the least value of this one, so the result is already out of
    // reach.
    if (best > kMax) return std::nullopt;
    std::swap(prev, cur);
  }
  // After the last swap prev is row n; with n = 0 it is still row 0, which holds m.
  if (prev[m] > kMax) return std::nullopt;
  return prev[m];
}

}  // namespace

std::optional<std::uint64_t> name_edit_distance(std::string_view a, std::string_view b) {
  // In ASCII a byte is a code point, so the bytes are compared in place; otherwise both names are
  // decoded, so that one accented letter counts as one edit.
  if (is_ascii(a) && is_ascii(b)) return bounded_distance(a.data(), a.size(), b.data(), b.size());
  const auto x = collect_name_chars(a);
  const auto y = collect_name_chars(b);
  return bounded_distance(x.data(), x.size(), y.data(), y.size());
}

namespace {

// The query's folded forms, computed once for all candidates. Members are initialized in
// declaration order and each is built from the one before, so the order must stay.
struct PreparedQuery {
  std::string lowered;
  std::string normalized;
  std::size_t length = 0;  // code points of `normalized`
  explicit PreparedQuery(std::string_view q)
      : lowered(lower_text(q)), normalized(keep_alphabetic_or_numeric(lowered)),
        length(code_point_count(normalized)) {}
};

std::optional<NameScore> score_candidate(const PreparedQuery& q, std::string_view name) {
  const std::string_view norm_query = q.normalized;
  const std::size_t query_len = q.length;
  // A query of punctuation alone, such as "__", resembles nothing.
  if (norm_query.empty()) return std::nullopt;
  const std::string lowered = lower_text(name);
  const std::string norm_name = keep_alphabetic_or_numeric(lowered);
  if (norm_name.empty()) return std::nullopt;
  const std::size_t name_len = code_point_count(norm_name);
  const std::size_t diff = query_len > name_len ? query_len - name_len : name_len - query_len;
  // Without a distance the name can still match through the prefix rule below.
  const auto distance = diff > 3 ? std::nullopt : name_edit_distance(norm_query, norm_name);
  bool matched = false;
  std::uint16_t score = 0;
  if (distance) {
    const double similarity =
        1.0 - static_cast<double>(*distance) / static_cast<double>(std::max(query_len, name_len));
    // The longer length is the measure, so short names tolerate less: one edit in three letters
    // gives 0.667 and a score of 666, two edits give 0.333 and no match.
    if (similarity >= 0.6) {
      matched = true;
      score = static_cast<std::uint16_t>(std::clamp(similarity * 1000.0, 0.0, 65535.0));
    }
  }
  // The prefix rule lifts the score to at least 900 and keeps a better one. "parse" against
  // "parse_file" differs by four characters after normalizing, so no distance exists, yet it
  // scores 900 with distance 4.
  if (query_len >= 3 && separator_prefix(q.lowered, lowered)) {
    if (!matched || score <= 899) score = 900;
    matched = true;
  }
  if (!matched) return std::nullopt;
  return NameScore{score, distance.value_or(4)};
}

}  // namespace

std::optional<NameScore> score_name_candidate(std::string_view query, std::string_view name) {
  return score_candidate(PreparedQuery(query), name);
}

std::string did_you_mean_suffix(std::span<const parsing::SymbolRecord> symbols, std::string_view query) {
  const PreparedQuery prepared(query);
  if (prepared.normalized.empty()) return {};
  // The views point into the records' names, so the symbols must stay unchanged during the loop.
  std::unordered_set<std::string_view> seen;
  std::vector<NameSuggestion> found;
  for (const auto& symbol : symbols) {
    const std::string_view name = text::trim(symbol.name);
    // A lookup can fail on the kind or line although the name exists; offering the same name back
    // would not help.
    if (name.empty() || name == query) continue;
    // Overloads are offered once, with the line of the first record.
    if (!seen.insert(name).second) continue;
    if (auto scored = score_candidate(prepared, name))
      found.push_back(NameSuggestion{scored->distance, symbol.line_start, scored->score, std::string(name)});
  }
  if (found.empty()) return {};
  // Names are unique here, so the last key settles every tie and the order does not depend on the
  // sort.
  std::sort(found.begin(), found.end(), [](const NameSuggestion& a, const NameSuggestion& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.distance != b.distance) return a.distance < b.distance;
    if (a.line != b.line) return a.line < b.line;
    return a.name < b.name;
  });
  std::string out = " did_you_mean: [";
  for (std::size_t i = 0; i < found.size() && i < 3; ++i) {
    if (i > 0) out += ", ";
    out += found[i].name;
  }
  out += "]";
  return out;
}

Result<EditTarget> resolve_symbol_for_edit(const live_index::IndexedFile& file, std::string_view name,
                                           std::optional<std::string_view> kind,
                                           std::optional<std::uint32_t> symbol_line) {
  const auto resolution = live_index::resolve_symbol_selector(file.symbols, name, kind, symbol_line, file.content);
  using Outcome = live_index::SymbolResolution::Outcome;
  switch (resolution.outcome) {
    case Outcome::Found:
      return EditTarget{resolution.position, *resolution.symbol};
    case Outcome::Ambiguous: {
      std::string lines;
      for (std::size_t i = 0; i < resolution.candidate_lines.size(); ++i) {
        if (i > 0) lines += ", ";
        // Candidate lines count from 0, while `symbol_line` counts from 1, so the printed numbers
        // can be passed back as they are. Widening before the addition keeps the largest 32-bit
        // value from wrapping to 0.
        lines += std::to_string(std::uint64_t{resolution.candidate_lines[i]} + 1);
      }
      return Error(fmt::format(
          "Ambiguous: multiple definitions of `{}`. Pass `symbol_line` to disambiguate. Candidate lines: {}", name,
          lines));
    }
    case Outcome::NotFound:
      break;
  }
  // The parse note tells a name that may be missing because of parse errors from one that is
  // simply misspelled; both additions may be empty.
  return Error(fmt::format("Symbol not found: {}{}{}", live_index::format_symbol_selector(name, kind, symbol_line),
                           parse_note(file.parse_status), did_you_mean_suffix(file.symbols, name)));
}

}  // namespace tessarin::tools::edit
