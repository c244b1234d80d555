// Pieces of the TOML extractor that its tests reach directly.
#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "parsing/config_extractors/mod.h"

namespace tessarin::parsing::config_extractors {

// The lines that begin with a given header after leading spaces and tabs.
// A line begins with a header of n ']' exactly when its text up to its n-th
// ']' is that header, so one pass per count of ']' indexes every table's line.
class TomlHeaderLines {
 public:
  TomlHeaderLines(std::string_view text, const LineStarts& starts) : text_(text), starts_(starts) {}

  // The first `limit` such lines, in order; `header` begins with '[' and ends with ']'.
  std::vector<std::size_t> find(std::string_view header, std::size_t limit);

 private:
  using Index = std::unordered_map<std::string_view, std::vector<std::size_t>>;
  const Index& index_for(std::size_t closers);

  std::string_view text_;
  const LineStarts& starts_;
  std::unordered_map<std::size_t, Index> by_closers_;
};

}  // namespace tessarin::parsing::config_extractors
