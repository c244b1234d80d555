// What a regular expression needs of a file before it can match: an AND/OR
// query over trigrams (from a conservative reading of the pattern) and a
// literal every match contains. Both only ever let through more than the
// pattern matches; constructs the reading does not follow turn it off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/trigram/trigram_index.h"

namespace tessarin::live_index::search {

struct TrigramQuery {
  enum class Op : std::uint8_t { All, None, Trigram, And, Or };
  Op op = Op::All;
  std::uint32_t key = 0;  // Trigram: packed, ASCII-lower-cased
  std::vector<TrigramQuery> subs;

  static TrigramQuery all() { return {}; }
  static TrigramQuery none() { return {Op::None}; }
  static TrigramQuery trigram(std::uint32_t k) { return {Op::Trigram, k}; }
  static TrigramQuery both(TrigramQuery a, TrigramQuery b);
  static TrigramQuery either(TrigramQuery a, TrigramQuery b);
  std::string describe() const;
};

struct RegexPrefilter {
  TrigramQuery query;     // All when the pattern says nothing usable
  // Literals every match contains, longest first (compare ASCII-folded when
  // caseless); empty: none known.
  std::vector<std::string> required;
};

// Unknown syntax, inline options, \Q…\E and verbs give the empty prefilter.
RegexPrefilter analyze_regex(std::string_view pattern, bool caseless);

// The ascending ids that may match; nullopt stands for every file.
std::optional<std::vector<std::uint64_t>> evaluate_trigram_query(const TrigramQuery& query,
                                                                 const TrigramIndex& trigrams);

}  // namespace tessarin::live_index::search
