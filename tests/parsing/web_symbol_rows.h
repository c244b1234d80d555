// Table-driven checks of the symbols one extractor yields for a small source:
// every symbol is written as one row (name, kind, depth, the exact text its
// byte range covers, its rows, and the text of its doc range).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/model.h"
#include "parsing/parse.h"

namespace tessarin::testkit::web {

struct Row {
  std::string name;
  parsing::SymbolKind kind;
  std::uint32_t depth;
  std::string covers;  // the source text of [byte_start, byte_end)
  std::uint32_t line_start;
  std::uint32_t line_end;
  std::optional<std::string> doc = std::nullopt;  // the source text of doc_range

  bool operator==(const Row&) const = default;
};

inline void PrintTo(const Row& r, std::ostream* os) {
  *os << "{\"" << r.name << "\", " << parsing::symbol_kind_key_label(r.kind) << ", d" << r.depth
      << ", \"" << r.covers << "\", L" << r.line_start << "-" << r.line_end;
  if (r.doc) *os << ", doc \"" << *r.doc << "\"";
  *os << "}";
}

struct Case {
  std::string title;
  std::string source;
  std::vector<Row> rows;
};

inline std::string slice(std::string_view text, std::uint32_t start, std::uint32_t end) {
  if (start > end || end > text.size()) return "<out of range>";
  return std::string(text.substr(start, end - start));
}

// Parses the case's source as `language` and compares every symbol with the
// rows, in order; sort_order and item_range are checked against the contract.
inline void expect_rows(parsing::LanguageId language, const Case& c) {
  SCOPED_TRACE(c.title);
  auto parsed = parsing::parse_source(c.source, language);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  std::vector<Row> actual;
  for (std::size_t i = 0; i < parsed->symbols.size(); ++i) {
    const auto& s = parsed->symbols[i];
    EXPECT_EQ(s.sort_order, i) << s.name.str();
    ASSERT_TRUE(s.item_range.has_value()) << s.name.str();
    EXPECT_EQ(*s.item_range, (parsing::ByteRange{s.byte_start, s.byte_end})) << s.name.str();
    Row r{s.name, s.kind, s.depth, slice(c.source, s.byte_start, s.byte_end), s.line_start,
          s.line_end};
    if (s.doc_range) {
      EXPECT_LE(s.doc_range->second, s.byte_start) << s.name.str();
      r.doc = slice(c.source, s.doc_range->first, s.doc_range->second);
    }
    actual.push_back(std::move(r));
  }
  EXPECT_EQ(actual, c.rows);
}

}  // namespace tessarin::testkit::web
