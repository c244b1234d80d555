// Table-driven checks of the symbols one extractor yields for small sources.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/model.h"
#include "parsing/parse.h"

namespace tessarin::parsing::testcases {

// Rows are zero-based and line_end is the row the symbol ends on, so a one-line symbol has equal
// start and end. The doc member stays last with a default so that table rows can leave it out.
struct ExpectedSymbol {
  SymbolKind kind;
  std::string_view name;
  std::uint32_t depth;
  std::uint32_t line_start;
  std::uint32_t line_end;
  // The exact text covered by the doc range; nullopt: no doc range.
  std::optional<std::string_view> doc = std::nullopt;
};

// Symbols are matched by index, so they must be listed in the order the extractor yields them.
struct SymbolCase {
  std::string_view label;
  std::string_view source;
  std::vector<ExpectedSymbol> symbols;
};

// Builds the failure message for a count mismatch. The text must be the one that was parsed, as
// the doc ranges are byte offsets into it.
inline std::string describe(const std::vector<SymbolRecord>& symbols, std::string_view text) {
  std::ostringstream out;
  for (const auto& s : symbols) {
    out << "\n  " << symbol_kind_word(s.kind) << " '" << s.name.str() << "' depth " << s.depth
        << " lines " << s.line_start << "-" << s.line_end;
    if (s.doc_range) {
      out << " doc '" << text.substr(s.doc_range->first, s.doc_range->second - s.doc_range->first)
          << "'";
    }
  }
  return out.str();
}

// Counts the line breaks before the offset: in "a\nb" offset 1 gives row 0 and offset 2 gives row
// 1. An offset past the end counts the whole text.
inline std::uint32_t row_of(std::string_view text, std::uint32_t offset) {
  std::uint32_t rows = 0;
  for (std::uint32_t i = 0; i < offset && i < text.size(); ++i) rows += text[i] == '\n';
  return rows;
}

// Parses the case (which must be free of syntax errors) and compares every
// symbol's name, kind, depth, order, rows, ranges and doc text.
inline void expect_symbols(LanguageId language, const SymbolCase& c) {
  SCOPED_TRACE(std::string(c.label));
  auto parsed = parse_source(c.source, language);
  // Fatal, because everything below dereferences the parse result.
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_FALSE(parsed->has_syntax_errors);
  const auto& got = parsed->symbols;
  // Fatal as well: the loop uses one index for both lists.
  ASSERT_EQ(got.size(), c.symbols.size()) << describe(got, c.source);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const SymbolRecord& s = got[i];
    const ExpectedSymbol& e = c.symbols[i];
    SCOPED_TRACE("symbol " + std::to_string(i) + " '" + s.name + "'");
    EXPECT_EQ(s.name, e.name);
    EXPECT_EQ(s.kind, e.kind) << symbol_kind_word(s.kind);
    EXPECT_EQ(s.depth, e.depth);
    EXPECT_EQ(s.sort_order, i);
    EXPECT_EQ(s.line_start, e.line_start);
    EXPECT_EQ(s.line_end, e.line_end);
    ASSERT_LE(s.byte_start, s.byte_end);
    ASSERT_LE(s.byte_end, c.source.size());
    EXPECT_EQ(s.item_range, (ByteRange{s.byte_start, s.byte_end}));
    EXPECT_EQ(row_of(c.source, s.byte_start), s.line_start);
    // The end offset is exclusive and must not swallow the line break. "interface Shape" on the
    // first row ends at 15, still row 0; an end of 16 would count as row 1.
    EXPECT_EQ(row_of(c.source, s.byte_end), s.line_end);
    if (e.doc) {
      ASSERT_TRUE(s.doc_range.has_value());
      EXPECT_LE(s.doc_range->second, s.byte_start);
      EXPECT_EQ(c.source.substr(s.doc_range->first, s.doc_range->second - s.doc_range->first),
                *e.doc);
    } else {
      // The streamed text is evaluated only when the check fails, which is when a doc range exists
      // to dereference.
      EXPECT_FALSE(s.doc_range.has_value())
          << c.source.substr(s.doc_range->first, s.doc_range->second - s.doc_range->first);
    }
  }
}

}  // namespace tessarin::parsing::testcases
