// Table-driven checks of a language extractor's output, through parse_source.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/model.h"
#include "parsing/parse.h"

namespace tessarin::testkit {

// Holds views, not copies, so the text behind name, item and doc must outlive the table; string
// literals do.
struct ExpectedSymbol {
  std::string_view name;
  parsing::SymbolKind kind;
  std::uint32_t depth;
  std::uint32_t line_start;
  std::uint32_t line_end;
  std::string_view item;                // exact source text of the symbol's range
  // Left empty, it asserts that the symbol has no doc range, not that the doc goes unchecked.
  std::optional<std::string_view> doc;  // exact source text of the doc range
};

struct SymbolCase {
  std::string_view title;
  std::string_view source;
  std::vector<ExpectedSymbol> expected;
};

inline std::string_view slice(std::string_view text, std::uint32_t start, std::uint32_t end) {
  // Without this check a start past the end would wrap, 3 - 5 giving 4294967294, and a start past
  // the text would make substr throw. The marker turns a bad range into an ordinary mismatch.
  if (start > end || end > text.size()) return "<out of range>";
  return text.substr(start, end - start);
}

// Parses `c.source` and compares every symbol, in order, with the table.
inline void expect_symbols(parsing::LanguageId language, const SymbolCase& c) {
  SCOPED_TRACE(std::string(c.title));
  auto parsed = parsing::parse_source(c.source, language);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_FALSE(parsed->has_syntax_errors) << "fixture does not parse cleanly";
  const auto& symbols = parsed->symbols;
  // Fatal, since the loop indexes both lists by the same i.
  ASSERT_EQ(symbols.size(), c.expected.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const auto& got = symbols[i];
    const auto& want = c.expected[i];
    SCOPED_TRACE("symbol " + std::to_string(i) + " " + std::string(want.name));
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.depth, want.depth);
    // The sort order must equal the position in the list, with no gaps or repeats.
    EXPECT_EQ(got.sort_order, i);
    EXPECT_EQ(got.line_start, want.line_start);
    EXPECT_EQ(got.line_end, want.line_end);
    EXPECT_EQ(slice(c.source, got.byte_start, got.byte_end), want.item);
    // Must come before the dereference on the next line, as must the same check on doc_range.
    ASSERT_TRUE(got.item_range.has_value());
    EXPECT_EQ(*got.item_range, (parsing::ByteRange{got.byte_start, got.byte_end}));
    if (want.doc) {
      ASSERT_TRUE(got.doc_range.has_value());
      EXPECT_EQ(slice(c.source, got.doc_range->first, got.doc_range->second), *want.doc);
    } else {
      // The streamed message is evaluated only when the check fails, which is exactly when
      // doc_range holds a value to dereference.
      EXPECT_FALSE(got.doc_range.has_value())
          << "unexpected doc: " << slice(c.source, got.doc_range->first, got.doc_range->second);
    }
  }
}

}  // namespace tessarin::testkit
