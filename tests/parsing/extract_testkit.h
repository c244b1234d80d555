// Helpers for extractor tests: parse a snippet and describe its symbols in a
// compact, comparable form.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "parsing/model.h"
#include "parsing/parse.h"

namespace tessarin::parsing::testkit {

// "<key label> <name> d<depth>", e.g. "method new d1".
inline std::string describe(const SymbolRecord& s) {
  return std::string(symbol_kind_key_label(s.kind)) + " " + s.name + " d" + std::to_string(s.depth);
}

inline ParsedFile parse_ok(std::string_view text, LanguageId language) {
  auto r = parse_source(text, language);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : ParsedFile{};
}

inline std::vector<std::string> describe_all(std::string_view text, LanguageId language) {
  std::vector<std::string> out;
  for (const auto& s : parse_ok(text, language).symbols) out.push_back(describe(s));
  return out;
}

// Two extractions of the same text agree record for record.
inline void expect_same_extraction(const ParsedFile& got, const ParsedFile& want) {
  EXPECT_EQ(got.symbols, want.symbols);
  EXPECT_EQ(got.references, want.references);
  EXPECT_EQ(got.import_aliases, want.import_aliases);
  EXPECT_EQ(got.diagnostic, want.diagnostic);
  EXPECT_EQ(got.has_syntax_errors, want.has_syntax_errors);
}

// The source text that a symbol's doc range covers, or "" when it has none.
inline std::string doc_text(const SymbolRecord& s, std::string_view text) {
  if (!s.doc_range) return "";
  return std::string(text.substr(s.doc_range->first, s.doc_range->second - s.doc_range->first));
}

inline std::string node_text(const SymbolRecord& s, std::string_view text) {
  return std::string(text.substr(s.byte_start, s.byte_end - s.byte_start));
}

}  // namespace tessarin::parsing::testkit
