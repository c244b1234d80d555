// Reads one YAML document into a value tree: mapping entries stay in document
// order, anchors and aliases are resolved (with a budget on how much aliases
// may copy), and plain scalars are typed by the YAML 1.2 core schema, so that
// 'on' and 'yes' stay strings. Nesting is bounded; the builder is iterative.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessarin::parsing::config_extractors {

struct YamlValue {
  enum class Kind : std::uint8_t { Null, Boolean, Number, String, Sequence, Mapping, Tagged };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String contents, or a Number written in decimal
  std::string tag;   // Tagged only
  std::vector<YamlValue> items;  // Sequence elements; a Tagged value's single inner value
  std::vector<std::pair<YamlValue, YamlValue>> entries;  // Mapping, in document order

  bool is_mapping() const { return kind == Kind::Mapping; }
  bool is_sequence() const { return kind == Kind::Sequence; }
};

struct YamlReadError {
  std::string message;
  std::optional<std::uint64_t> line;    // 1-based
  std::optional<std::uint64_t> column;  // 1-based
};

inline constexpr std::size_t kYamlMaxNesting = 128;
// Nodes that alias expansion may add to one document before it is refused.
inline constexpr std::size_t kYamlAliasNodeBudget = 100000;

// Bytes of text (scalars and tags) that alias expansion may add to a document
// of `text_size` bytes: 64 times the document, 64 MiB at most.
std::size_t yaml_alias_byte_budget(std::size_t text_size);

std::variant<YamlValue, YamlReadError> read_yaml(std::string_view text);

}  // namespace tessarin::parsing::config_extractors
