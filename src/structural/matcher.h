// The structural matcher: a compiled pattern tried against every node of a
// syntax document in pre-order, with its meta-variables bound to the nodes
// they stand for.
//
// A node matches a pattern node of the same kind and named-ness; leaves by
// equal text, other nodes child by child in order (anonymous tokens count,
// extras such as comments are skipped on both sides). $NAME matches one
// named node, $$$NAME a run of siblings (maybe empty); a repeated name must
// bind equal text, and names starting with "_" bind nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "structural/pattern.h"

namespace tessarin::structural {

struct StructuralCapture {
  std::string name;  // without its sigils
  std::string text;  // a run: its named nodes' texts joined with ", "
  bool operator==(const StructuralCapture&) const = default;
};

struct StructuralMatch {
  std::string_view text;  // the matched node's text, a slice of the document
  // One-node meta-variables first, then runs, each group in source order.
  std::vector<StructuralCapture> captures;
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::uint32_t start_row = 0;  // 0-based
  std::uint32_t start_column = 0;
};

enum class MatchEnd : std::uint8_t { Complete, Stopped };

// Calls `on_match` for each match in pre-order (an outer match before those
// inside it) until it returns false. The pattern must have been compiled for
// the document's grammar. `should_stop`, when given, is polled every few
// hundred matching steps; once it says true the walk ends with Stopped (a
// repeated run can make one node's match cost grow with a high power of its
// child count, so callers bound the work by time or cancellation).
MatchEnd find_matches(const Pattern& pattern, const SyntaxDocument& document,
                      const std::function<bool(StructuralMatch&&)>& on_match,
                      const std::function<bool()>& should_stop = {});

std::vector<StructuralMatch> find_all_matches(const Pattern& pattern, const SyntaxDocument& document);

}  // namespace tessarin::structural
