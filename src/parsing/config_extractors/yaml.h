// YAML configuration extractor: one Key symbol per mapping key and per leading
// sequence element, located by a line-oriented search, then the CI workflow pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "parsing/config_extractors/mod.h"
#include "parsing/config_extractors/yaml_reader.h"

namespace tessarin::parsing::config_extractors {

// Where a mapping key may stand in a text: a pattern counts only where just
// blanks, or blanks, '-' and blanks, precede it on its line (the first line
// begins after a byte-order mark). Built once per
// file, it finds a key without rescanning the text for every key.
class YamlKeyIndex {
 public:
  explicit YamlKeyIndex(std::string_view text);

  struct Found {
    std::size_t start;
    bool sequence_item;  // after a "- " rather than at the line's indentation
  };

  // The first place at or after `from` where `pattern` (which ends with ':')
  // stands as a key and ends by `end`.
  std::optional<Found> find(std::string_view pattern, std::size_t from, std::size_t end);

 private:
  // A line's first non-blank, or the first non-blank after its leading '-'.
  // A pattern that opens with blanks may start before it, but not before `limit`.
  struct Anchor {
    std::size_t pos;
    std::size_t limit;
    std::uint64_t hash_before;  // of the text before `pos`
    bool sequence_item;
  };
  struct Colon {
    std::size_t pos;
    std::uint64_t hash_through;  // of the text up to and with this ':'
  };
  struct SpanKey {
    std::uint64_t hash;
    std::size_t length;
    bool operator==(const SpanKey&) const = default;
  };
  struct SpanKeyHash {
    std::size_t operator()(const SpanKey& k) const { return static_cast<std::size_t>(k.hash ^ (k.length * 0x9E3779B97F4A7C15ull)); }
  };
  // Anchors by the text from them through their n-th ':', for one n.
  using Index = std::unordered_map<SpanKey, std::vector<std::size_t>, SpanKeyHash>;
  const Index& index_for(std::size_t colons);

  std::string_view text_;
  std::vector<Anchor> anchors_;
  std::vector<Colon> colons_;
  std::unordered_map<std::size_t, Index> by_colons_;
};

std::vector<std::pair<std::size_t, std::size_t>> yaml_item_ranges(std::string_view text, std::size_t range_start,
                                                                  std::size_t range_end);
void walk_yaml_mapping(ExtractionContext& ctx, YamlKeyIndex& keys, const YamlValue& mapping, const std::string& path,
                       std::size_t range_start, std::size_t range_end, std::uint32_t depth);
void walk_yaml_sequence(ExtractionContext& ctx, YamlKeyIndex& keys, const YamlValue& sequence, const std::string& path,
                        std::size_t range_start, std::size_t range_end, std::uint32_t depth);

// The CI workflow pass over a parsed YAML root; appends to the context's symbols.
void extract_ci_workflow_symbols(const YamlValue& root, ExtractionContext& ctx);

// A scalar's text: strings as they are, numbers in decimal, booleans as words.
std::optional<std::string> yaml_scalar_text(const YamlValue& value);

}  // namespace tessarin::parsing::config_extractors
