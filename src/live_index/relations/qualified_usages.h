// Occurrences of a name joined to a path by "::" in Rust source text, each
// marked as code or as comment or string literal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::live_index {

struct QualifiedUsage {
  std::string line_text;  // without its LF; a CR before it stays
  std::string snippet;    // the occurrence with up to 20 bytes on each side
  std::uint64_t offset = 0;  // of the name's first byte in the whole text
  std::uint64_t line = 0;    // 1-based
  bool in_code = false;
  bool operator==(const QualifiedUsage&) const = default;
};

// The cheap test run before a scan: some occurrence of the name that is not
// part of a longer identifier is qualified.
bool contains_qualified_occurrence(std::string_view text, std::string_view name);

// An occurrence starts and ends at identifier bounds (ASCII letters, digits
// and "_"), so "Sem" is not found in "PollSem::new".
std::vector<QualifiedUsage> scan_qualified_usages(std::string_view text, std::string_view name);

}  // namespace tessarin::live_index
