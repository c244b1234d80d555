// Reads a TOML document into tables that keep their entries in document
// order, with the byte spans of keys, headers and values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace tessarin::parsing::config_extractors {

struct TomlSpan {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

struct TomlTable;

struct TomlValue {
  enum class Type : std::uint8_t { String, Integer, Float, Boolean, DateTime, Array, InlineTable };

  Type type = Type::String;
  bool boolean = false;
  std::string text;  // decoded string, or the number / date-time as written
  std::vector<TomlValue> array;
  std::unique_ptr<TomlTable> table;  // InlineTable
  TomlSpan span;
};

struct TomlItem {
  enum class Kind : std::uint8_t { None, Value, Table, ArrayOfTables };

  Kind kind = Kind::None;
  TomlValue value;                                  // Value
  std::unique_ptr<TomlTable> table;                 // Table
  std::vector<std::unique_ptr<TomlTable>> tables;   // ArrayOfTables elements
};

struct TomlEntry {
  std::string key;  // unquoted, unescaped
  TomlSpan key_span;
  TomlItem item;
};

struct TomlTable {
  std::vector<TomlEntry> entries;  // document order; add through add() so that find() sees them
  bool explicit_header = false;    // defined by its own [header] or [[header]]
  bool dotted = false;             // created by a dotted key
  bool frozen = false;             // an inline table, closed to later additions
  std::optional<TomlSpan> header_span;

  TomlEntry* find(std::string_view key);
  // Appends an entry for a key the table does not hold yet.
  TomlEntry& add(std::string key, TomlSpan key_span);

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Key to its place in `entries`, so that a table of many keys is not
  // scanned per key; made only once the table passes kIndexFrom keys, since
  // most tables hold a few and a map for each costs more than the scan.
  // Held apart, so that the many small tables stay small.
  static constexpr std::size_t kIndexFrom = 16;
  using Index = std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>>;
  std::unique_ptr<Index> index_;
};

struct TomlReadError {
  std::string message;
  std::optional<TomlSpan> span;
};

inline constexpr std::size_t kTomlMaxNesting = 128;

std::variant<std::unique_ptr<TomlTable>, TomlReadError> read_toml(std::string_view text);

}  // namespace tessarin::parsing::config_extractors
