#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "parsing/config_extractors/json.h"
#include "parsing/config_extractors/json_reader.h"

namespace tessarin::parsing::config_extractors {
namespace {

using NameDepth = std::vector<std::pair<std::string, std::uint32_t>>;

NameDepth names(const ConfigExtraction& r) {
  NameDepth out;
  for (const auto& s : r.symbols) out.emplace_back(s.name, s.depth);
  return out;
}

std::string text_of(std::string_view text, const SymbolRecord& s) {
  return std::string(text.substr(s.byte_start, s.byte_end - s.byte_start));
}

TEST(JsonExtractor, NestedExampleInSortedKeyOrder) {
  std::string text = R"({"b": 1, "a": {"c": [true, {"d": null}]}})";
  auto r = extract_json_symbols(text);
  ASSERT_EQ(r.outcome, ConfigOutcome::Processed);
  EXPECT_EQ(names(r), (NameDepth{{"a", 0}, {"a.c", 1}, {"a.c[0]", 2}, {"a.c[1]", 2}, {"a.c[1].d", 3}, {"b", 0}}));
  for (std::size_t i = 0; i < r.symbols.size(); ++i) {
    EXPECT_EQ(r.symbols[i].sort_order, i);
    EXPECT_EQ(r.symbols[i].kind, SymbolKind::Key);
  }
  EXPECT_EQ(text_of(text, r.symbols[0]), R"("a": {"c": [true, {"d": null}]})");
  EXPECT_EQ(text_of(text, r.symbols[2]), "true");
  EXPECT_EQ(text_of(text, r.symbols[3]), R"({"d": null})");
  // 'b' is searched after 'a''s value, where it does not occur: whole text.
  EXPECT_EQ(r.symbols[5].byte_start, 0u);
  EXPECT_EQ(r.symbols[5].byte_end, text.size());
}

TEST(JsonExtractor, Cases) {
  struct Case {
    std::string text;
    NameDepth expected;
  };
  std::vector<Case> cases = {
      {"[1, 2, 3]", {{"[0]", 0}, {"[1]", 0}, {"[2]", 0}}},
      {"// note\n{\"a\": 1 /* c */, \"s\": \"x//y\"}\n/* tail", {{"a", 0}, {"s", 0}}},
      {R"({"a.b": {"[x]": 1}})", {{"a~1b", 0}, {"a~1b.~2x~3", 1}}},
      {R"({"k": 1, "k": {"z": 2}})", {{"k", 0}, {"k.z", 1}}},
      {"42", {}},
  };
  for (const auto& c : cases) {
    auto r = extract_json_symbols(c.text);
    ASSERT_EQ(r.outcome, ConfigOutcome::Processed) << c.text << ": " << r.diagnostic.message;
    EXPECT_EQ(names(r), c.expected) << c.text;
  }
}

TEST(JsonExtractor, RangesOfElementsAndKeys) {
  std::string arr = "[1, 2, 3]";
  auto r = extract_json_symbols(arr);
  ASSERT_EQ(r.symbols.size(), 3u);
  EXPECT_EQ(text_of(arr, r.symbols[1]), "2");

  std::string commented = "[1, // one\n 2]";
  r = extract_json_symbols(commented);
  ASSERT_EQ(r.symbols.size(), 2u);
  EXPECT_EQ(text_of(commented, r.symbols[1]), "//");

  std::string swapped = R"({"z": 1, "a": 2})";
  r = extract_json_symbols(swapped);
  ASSERT_EQ(names(r), (NameDepth{{"a", 0}, {"z", 0}}));
  EXPECT_EQ(text_of(swapped, r.symbols[0]), R"("a": 2)");
  EXPECT_EQ(r.symbols[1].byte_start, 0u);
  EXPECT_EQ(r.symbols[1].byte_end, swapped.size());

  std::string quoted = R"({"q\"k": 1, "b\\s": 2})";
  r = extract_json_symbols(quoted);
  ASSERT_EQ(r.symbols.size(), 2u);
  EXPECT_EQ(r.symbols[0].name, "b\\s");
  EXPECT_EQ(text_of(quoted, r.symbols[0]), R"("b\\s": 2)");
  // Sorted after 'b\s', 'q"k' precedes it in the text and is not found again.
  EXPECT_EQ(r.symbols[1].byte_end, quoted.size());

  std::string lines = "{\n  \"a\": [\n    1\n  ]\n}\n";
  r = extract_json_symbols(lines);
  ASSERT_EQ(r.symbols.size(), 2u);
  EXPECT_EQ(r.symbols[0].line_start, 1u);
  EXPECT_EQ(r.symbols[0].line_end, 3u);
  EXPECT_EQ(r.symbols[1].line_start, 2u);
}

TEST(JsonExtractor, Limits) {
  std::string big = "[";
  for (int i = 0; i < 25; ++i) big += (i ? "," : "") + std::to_string(i);
  big += "]";
  auto r = extract_json_symbols(big);
  ASSERT_EQ(r.symbols.size(), 20u);
  EXPECT_EQ(r.symbols.back().name, "[19]");

  std::string deep = R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":1}}}}}}})";
  r = extract_json_symbols(deep);
  ASSERT_EQ(r.symbols.size(), 6u);
  EXPECT_EQ(r.symbols.back().name, "a.b.c.d.e.f");
  EXPECT_EQ(r.symbols.back().depth, 5u);
}

TEST(JsonExtractor, ReaderErrorsGiveFailedOutcome) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> line, column;
  };
  std::vector<Case> cases = {
      {"", 1, std::nullopt},
      {"  // only a comment\n", 2, std::nullopt},
      {"[1, 2,]", 1, 7},
      {"{'a': 1}", 1, 2},
      {"{} {}", 1, 4},
      {"{\"a\": [1,\n 2", 2, 2},
      {"{\"a\": \"\xff\"}", 1, 8},
      {"{\"a\"", 1, 4},
      {"[01]", 1, 3},
  };
  for (const auto& c : cases) {
    auto r = extract_json_symbols(c.text);
    EXPECT_EQ(r.outcome, ConfigOutcome::Failed) << c.text;
    EXPECT_TRUE(r.symbols.empty());
    EXPECT_EQ(r.diagnostic.source, "json");
    EXPECT_EQ(r.diagnostic.line, c.line) << c.text << ": " << r.diagnostic.message;
    EXPECT_EQ(r.diagnostic.column, c.column) << c.text << ": " << r.diagnostic.message;
    EXPECT_FALSE(r.diagnostic.span.has_value());
    EXPECT_FALSE(r.diagnostic.fallback_used);
    EXPECT_NE(r.diagnostic.message.find(" at line "), std::string::npos) << r.diagnostic.message;
  }
}

TEST(JsonReader, NestingLimitAndHugeInputDoNotOverflow) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(std::holds_alternative<JsonValue>(read_json(ok)));
  std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(std::holds_alternative<JsonReadError>(read_json(too_deep)));
  std::string level200;
  for (int i = 0; i < 200; ++i) level200 += "{\"a\":";
  level200 += "1" + std::string(200, '}');
  EXPECT_EQ(extract_json_symbols(level200).outcome, ConfigOutcome::Failed);
  std::string huge(1000000, '[');
  EXPECT_EQ(extract_json_symbols(huge).outcome, ConfigOutcome::Failed);
}

TEST(JsonReader, ValuesAndEscapes) {
  auto v = read_json(R"({"s": "a\u00e9\ud83d\ude00\n", "n": -1.5e3, "b": false, "x": null, "b": true})");
  ASSERT_TRUE(std::holds_alternative<JsonValue>(v));
  const auto& obj = std::get<JsonValue>(v);
  ASSERT_EQ(obj.members.size(), 4u);
  EXPECT_EQ(obj.members[0].first, "b");
  EXPECT_TRUE(obj.members[0].second.boolean);  // the repeated key keeps its last value
  EXPECT_EQ(obj.members[1].second.text, "-1.5e3");
  EXPECT_EQ(obj.members[2].second.text, "a\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_TRUE(std::holds_alternative<JsonReadError>(read_json(R"("\ud800")")));
  EXPECT_TRUE(std::holds_alternative<JsonReadError>(read_json("\"a\tb\"")));
}

}  // namespace
}  // namespace tessarin::parsing::config_extractors

namespace tessarin::parsing::config_extractors {
namespace {

TEST(JsonExtractor, ElementScanStopsAtDelimitersLeftInComments) {
  // The raw text still holds the comment, whose '}' is no value; the scan must end.
  std::string text = "[1, /* } */ 2, 3]";
  auto r = extract_json_symbols(text);
  ASSERT_EQ(r.outcome, ConfigOutcome::Processed);
  ASSERT_EQ(r.symbols.size(), 3u);
  EXPECT_EQ(r.symbols[0].byte_start, 0u + 1);
  EXPECT_EQ(r.symbols[0].byte_end, 2u);
  for (const auto& s : r.symbols) EXPECT_LE(s.byte_end, text.size());
}

}  // namespace
}  // namespace tessarin::parsing::config_extractors
