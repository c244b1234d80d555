// The symbol an edit names: a name, an optional kind word and an optional
// 1-based line, resolved in one indexed file; when nothing matches, up to
// three similar names of the same file are offered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "live_index/version/store.h"
#include "parsing/model.h"

namespace tessarin::tools::edit {

struct EditTarget {
  std::size_t index = 0;  // position in the file's symbol list
  parsing::SymbolRecord symbol;
};

// On failure the Error's message is the answer text ("Ambiguous: …" or
// "Symbol not found: …").
Result<EditTarget> resolve_symbol_for_edit(const live_index::IndexedFile& file, std::string_view name,
                                           std::optional<std::string_view> kind,
                                           std::optional<std::uint32_t> symbol_line);

// Full lower-casing, then only the alphabetic and numeric characters.
std::string normalize_name_for_match(std::string_view name);
// Levenshtein distance over code points, 0 to 3; none when the lengths differ
// by more than 3 or the distance is 4 or more.
std::optional<std::uint64_t> name_edit_distance(std::string_view a, std::string_view b);
std::vector<char32_t> collect_name_chars(std::string_view text);

// The similarity score (600 to 1000) and distance (4 when none was
// computed) of one trimmed name against the query, or none when it is not
// similar enough.
struct NameScore {
  std::uint16_t score = 0;
  std::uint64_t distance = 0;
  bool operator==(const NameScore&) const = default;
};
std::optional<NameScore> score_name_candidate(std::string_view query, std::string_view name);

// " did_you_mean: [a, b, c]" for the file's names nearest the query, or empty.
std::string did_you_mean_suffix(std::span<const parsing::SymbolRecord> symbols, std::string_view query);

}  // namespace tessarin::tools::edit
