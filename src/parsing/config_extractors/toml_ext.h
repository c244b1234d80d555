// Pieces of the TOML extractor that its tests reach directly.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "parsing/config_extractors/mod.h"

namespace tessarin::parsing::config_extractors {

// Lines by the text that begins them after leading spaces and tabs, up to
// their n-th stop byte. A line begins with a text that holds n - 1 stop bytes
// and then meets one exactly when that prefix is the text, so one pass per n
// answers every lookup that a per-lookup scan of the lines would.
class TomlLinePrefixes {
 public:
  struct Rule {
    bool (*stop)(char);
    bool with_stop;                        // the prefix ends with the stop byte, or just before it
    bool (*eligible)(std::string_view rest);  // lines that are looked at
  };
  TomlLinePrefixes(std::string_view text, const LineStarts& starts, Rule rule)
      : text_(text), starts_(starts), rule_(rule) {}

  // The lines, in order, whose prefix through their n-th stop byte is `prefix`.
  const std::vector<std::size_t>& lines(std::string_view prefix, std::size_t n);

 private:
  using Index = std::unordered_map<std::string_view, std::vector<std::size_t>>;

  std::string_view text_;
  const LineStarts& starts_;
  Rule rule_;
  std::unordered_map<std::size_t, Index> by_count_;
};

// The lines that begin with a table header ("[a.b]", "[[a]]").
class TomlHeaderLines {
 public:
  TomlHeaderLines(std::string_view text, const LineStarts& starts);
  // The first `limit` such lines, in order; `header` begins with '[' and ends with ']'.
  std::vector<std::size_t> find(std::string_view header, std::size_t limit);

 private:
  TomlLinePrefixes prefixes_;
};

// The lines that begin with a key, bare or in double quotes, followed by a
// space, a tab or '='; blank lines, comments and headers are passed over.
class TomlKeyLines {
 public:
  TomlKeyLines(std::string_view text, const LineStarts& starts);
  // The first such line at or after `from_line`.
  std::optional<std::size_t> find(std::string_view key, std::size_t from_line);

 private:
  TomlLinePrefixes prefixes_;
};

}  // namespace tessarin::parsing::config_extractors
