/*
 * Checks the helpers that the configuration extractors share, then the extractors themselves on
 * very long keys. The helpers turn keys into escaped paths, map byte offsets to lines, find where
 * a JSON value ends and describe broken UTF-8. Paths are built from parent to child, so the length
 * cap has to hold at every step, and the last test confirms that it does for Markdown, JSON, TOML
 * and YAML.
 */
#include <gtest/gtest.h>

#include "parsing/config_extractors/mod.h"

namespace tessarin::parsing::config_extractors {
namespace {

TEST(ConfigTable, RoutesOnlyConfigurationLanguages) {
  // Goes by the numeric codes of LanguageId, so renumbering the enum breaks this test even if the
  // routing still works.
  for (int code = 0; code <= 24; ++code) {
    const ConfigExtractor* e = config_extractor_for(static_cast<LanguageId>(code));
    EXPECT_EQ(e != nullptr, code >= 16 && code <= 20) << code;
  }
  EXPECT_EQ(config_extractor_for(LanguageId::Json)->edit_support(), EditSafety::TextEditSafe);
  EXPECT_EQ(config_extractor_for(LanguageId::Toml)->edit_support(), EditSafety::StructuralEditSafe);
  EXPECT_EQ(config_extractor_for(LanguageId::Yaml)->edit_support(), EditSafety::TextEditSafe);
  EXPECT_EQ(config_extractor_for(LanguageId::Markdown)->edit_support(), EditSafety::TextEditSafe);
  EXPECT_EQ(config_extractor_for(LanguageId::Env)->edit_support(), EditSafety::StructuralEditSafe);
  EXPECT_EQ(edit_safety_label(EditSafety::StructuralEditSafe), "structural-edit-safe");
  EXPECT_FALSE(edit_safety_label(EditSafety::Unrestricted).has_value());
  // The table hands out working extractors.
  auto r = config_extractor_for(LanguageId::Env)->extract("A=1\n");
  ASSERT_EQ(r.symbols.size(), 1u);
  EXPECT_EQ(r.symbols[0].name, "A");
}

// The characters with a meaning in a path are replaced: ~ by ~0, . by ~1, [ by ~2 and ] by ~3, so
// x[0] becomes x~20~3. Only the new segment is escaped; the parent is taken as already escaped, or
// a~1b would turn into a~01b on the next level.
TEST(ConfigShared, EscapeKeySegment) {
  EXPECT_EQ(escape_key_segment("~"), "~0");
  EXPECT_EQ(escape_key_segment("a.b"), "a~1b");
  EXPECT_EQ(escape_key_segment("x[0]"), "x~20~3");
  EXPECT_EQ(escape_key_segment("é.ü"), "é~1ü");
  EXPECT_EQ(escape_key_segment(""), "");
  EXPECT_EQ(child_key_path("x", "a.b"), "x.a~1b");
  EXPECT_EQ(element_key_path(child_key_path("x", "a.b"), 2), "x.a~1b[2]");
  EXPECT_EQ(element_key_path("", 0), "[0]");
}

// The first line start is 0 even for empty text, and a final newline opens one more line at the
// text's length. Looking up a line with no starts gives 0.
TEST(ConfigShared, LineStartsAndLookup) {
  EXPECT_EQ(line_starts(""), (LineStarts{0}));
  EXPECT_EQ(line_starts("a\nb"), (LineStarts{0, 2}));
  EXPECT_EQ(line_starts("a\n"), (LineStarts{0, 2}));
  EXPECT_EQ(line_of({}, 7), 0u);

  std::vector<SymbolRecord> symbols;
  ExtractionContext ctx;
  ctx.text = "a\nb\n";
  ctx.starts = line_starts(ctx.text);
  ctx.symbols = &symbols;
  push_key_symbol(ctx, "x", 0, 0, 2);
  push_key_symbol(ctx, "y", 3, 2, 3);
  push_key_symbol(ctx, "z", 0, 2, 2);
  push_key_symbol(ctx, "w", 0, 0, 0);
  ASSERT_EQ(symbols.size(), 4u);
  EXPECT_EQ(symbols[0].line_start, 0u);
  EXPECT_EQ(symbols[0].line_end, 0u);
  EXPECT_EQ(symbols[1].line_start, 1u);
  EXPECT_EQ(symbols[1].line_end, 1u);
  EXPECT_EQ(symbols[2].line_start, 1u);
  EXPECT_EQ(symbols[2].line_end, 1u);
  EXPECT_EQ(symbols[3].line_end, 0u);
  EXPECT_EQ(symbols[1].sort_order, 1u);
  EXPECT_EQ(symbols[1].depth, 3u);
  EXPECT_EQ(symbols[1].kind, SymbolKind::Key);
  EXPECT_EQ(symbols[1].item_range, (ByteRange{2, 3}));
  EXPECT_FALSE(symbols[1].doc_range.has_value());
}

// Returns the offset just past the value. Brackets inside strings don't count, so the object's end
// is 10, after the brace at 9 and not the quoted one at 7. An unclosed string ends at the text's
// length, and a start beyond the text is brought back to it.
TEST(ConfigShared, JsonValueEnd) {
  std::string obj = R"({"k": "}"} tail)";
  EXPECT_EQ(json_value_end(obj, 0), 10u);
  EXPECT_EQ(json_value_end("[1,[2]]", 0), 7u);
  EXPECT_EQ(json_value_end("123, 4", 0), 3u);
  EXPECT_EQ(json_value_end("\"abc", 0), 4u);
  EXPECT_EQ(json_value_end("true", 0), 4u);
  EXPECT_EQ(json_value_end("[\"]\", 1]", 0), 8u);
  EXPECT_EQ(json_value_end("x", 5), 1u);
  EXPECT_EQ(json_value_end("\"a\\\"b\" ", 0), 6u);
}

// A sequence cut off by the end of the text is "incomplete"; one broken by a wrong byte is
// "invalid", with the length of its good beginning, so E2 82 before x counts as 2 bytes.
TEST(ConfigShared, DescribeInvalidUtf8) {
  EXPECT_EQ(describe_invalid_utf8("abcde\x80"), "invalid utf-8 sequence of 1 bytes from index 5");
  EXPECT_EQ(describe_invalid_utf8("ab\xE2\x82"), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(describe_invalid_utf8("a\xE2\x82x"), "invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_EQ(describe_invalid_utf8("\xC0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
}

}  // namespace
}  // namespace tessarin::parsing::config_extractors

#include <set>

namespace tessarin::parsing::config_extractors {
namespace {

// Up to 4096 bytes pass unchanged. Beyond that 4093 bytes are kept and "..." fills the rest,
// unless the cut would split a character: then it moves back to that character's start, and the
// result is shorter than the cap.
TEST(ConfigShared, KeyPathsAreCappedAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::string expected;
  };
  std::string a4096(4096, 'a');
  std::string e_cut = std::string(4092, 'a') + "\xC3\xA9" + "zzz";  // 'é' spans bytes 4092-4093
  std::vector<Case> cases = {
      {"short", "short"},
      {a4096, a4096},
      {a4096 + "b", std::string(4093, 'a') + "..."},
      {e_cut, std::string(4092, 'a') + "..."},
      {std::string(4091, 'a') + "\xE2\x82\xAC" + "zzz", std::string(4091, 'a') + "..."},  // '€' spans 4091-4093
  };
  for (const auto& c : cases) {
    std::string t = c.text;
    cap_key_path(t);
    // Compares inside EXPECT_TRUE and reports sizes, so a failure doesn't print thousands of
    // characters.
    EXPECT_TRUE(t == c.expected) << c.text.size() << " gave " << t.size();
  }
  // A capped parent swallows its children: 4096 bytes plus ".x" is 4098, which is cut to the same
  // 4093 letters and "..." again.
  std::string long_key(100000, 'k');
  std::string parent = child_key_path("", long_key);
  EXPECT_TRUE(parent == std::string(4093, 'k') + "...");
  EXPECT_TRUE(child_key_path(parent, "x") == parent);
  EXPECT_TRUE(element_key_path(parent, 3) == parent);
}

// A long key or title above many children: every name stays within the cap.
TEST(ConfigExtractors, LongKeysDoNotMultiplyIntoChildNames) {
  struct Case {
    const char* format;
    ConfigExtraction (*extract)(std::string_view);
    std::string text;
    std::size_t symbols;
  };
  std::string k(100000, 'K');
  // Writes n numbered items with sep between them, as in "c0": 1, "c1": 1 for JSON.
  auto children = [](const char* before, const char* after, const char* sep, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? sep : "") + std::string(before) + std::to_string(i) + after;
    return out;
  };
  // Each text has one long key and 50 short children, hence 51 symbols. The line "= 2" has no key
  // and makes the TOML malformed, yet the symbols before it must still come out.
  std::vector<Case> cases = {
      {"markdown", extract_markdown_symbols, "# " + k + "\n" + children("## s", "\n", "", 50), 51},
      {"json", extract_json_symbols, "{\"" + k + "\": {" + children("\"c", "\": 1", ", ", 50) + "}}", 51},
      {"toml", extract_toml_symbols, "[" + k + "]\n" + children("c", " = 1\n", "", 50), 51},
      {"toml fallback", extract_toml_symbols, "[" + k + "]\n" + children("c", " = 1\n", "", 50) + "= 2\n", 51},
      // An explicit key, as an implicit one may not be this long.
      {"yaml", extract_yaml_symbols, "? " + k + "\n:\n" + children("  c", ": 1\n", "", 50), 51},
  };
  for (const auto& c : cases) {
    auto r = c.extract(c.text);
    ASSERT_NE(r.outcome, ConfigOutcome::Failed) << c.format << ": " << r.diagnostic.message;
    ASSERT_EQ(r.symbols.size(), c.symbols) << c.format;
    std::set<std::string> names;
    for (const auto& s : r.symbols) {
      // Drops the "#2" style suffix, which is added after capping and may exceed the cap. The
      // search starts at 4000, well inside the long key; without a suffix the whole name is kept.
      std::string_view base = std::string_view(s.name).substr(0, s.name.find('#', 4000));
      EXPECT_LE(base.size(), kMaxKeyPathBytes) << c.format;
      EXPECT_TRUE(base.ends_with("...")) << c.format << " " << s.name.substr(0, 20);
      names.insert(s.name);
    }
    EXPECT_TRUE(r.symbols[0].name == std::string(4093, 'K') + "...") << c.format;
    if (std::string_view(c.format) == "markdown") {
      // Counted by the capped text, the cut names stay apart.
      EXPECT_EQ(names.size(), c.symbols);
      // All 51 headings shorten to the same text. The first keeps it bare, and counting goes on
      // with #2 for the first child.
      EXPECT_TRUE(r.symbols[1].name == r.symbols[0].name + "#2");
      EXPECT_TRUE(r.symbols[2].name == r.symbols[0].name + "#3");
    }
  }
}

}  // namespace
}  // namespace tessarin::parsing::config_extractors
