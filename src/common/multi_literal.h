// An Aho–Corasick automaton over bytes: does any of several literal terms
// occur in a text. Optionally folds ASCII letters (A-Z as a-z) on both sides;
// no other folding. Immutable once built, so threads may share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::common {

class MultiLiteral {
 public:
  MultiLiteral(const std::vector<std::string>& terms, bool ascii_fold);

  bool contains_any(std::string_view text) const { return find_end(text, 0).has_value(); }
  // The offset just past the first completed occurrence of any term at or
  // after `from`.
  std::optional<std::size_t> find_end(std::string_view text, std::size_t from) const;

 private:
  std::uint8_t byte_class_[256] = {};
  std::uint32_t classes_ = 1;
  std::vector<std::uint32_t> next_;  // state * classes_ + class
  std::vector<bool> accepting_;
};

}  // namespace tessarin::common
