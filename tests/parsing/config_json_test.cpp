/*
 * Runs JSON text, comments included, through extract_json_symbols and compares names, depths,
 * order and byte ranges with written-out expectations, then tries read_json on nesting limits,
 * escapes and errors. Two sources meet in a result: names come from the parsed values in sorted
 * key order, while ranges must point into the raw text, where keys stand in written order. Random
 * documents are also read with read_json, walked by a simpler search kept here and matched against
 * the extractor. Symbol lines count from 0, diagnostic lines and columns from 1.
 */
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

// byte_end is exclusive. substr clamps an end beyond the text, so a test of the upper bound must
// compare byte_end itself.
std::string text_of(std::string_view text, const SymbolRecord& s) {
  return std::string(text.substr(s.byte_start, s.byte_end - s.byte_start));
}

TEST(JsonExtractor, NestedExampleInSortedKeyOrder) {
  std::string text = R"({"b": 1, "a": {"c": [true, {"d": null}]}})";
  auto r = extract_json_symbols(text);
  ASSERT_EQ(r.outcome, ConfigOutcome::Processed);
  // An array index adds a level just as a key does: a.c is at depth 1, a.c[1] at 2 and its member
  // d at 3. Elements keep their written order; object keys are sorted.
  EXPECT_EQ(names(r), (NameDepth{{"a", 0}, {"a.c", 1}, {"a.c[0]", 2}, {"a.c[1]", 2}, {"a.c[1].d", 3}, {"b", 0}}));
  for (std::size_t i = 0; i < r.symbols.size(); ++i) {
    EXPECT_EQ(r.symbols[i].sort_order, i);
    EXPECT_EQ(r.symbols[i].kind, SymbolKind::Key);
  }
  EXPECT_EQ(text_of(text, r.symbols[0]), R"("a": {"c": [true, {"d": null}]})");
  EXPECT_EQ(text_of(text, r.symbols[2]), "true");
  EXPECT_EQ(text_of(text, r.symbols[3]), R"({"d": null})");
  // 'b' comes after 'a''s value in key order but before it in the text: found where it is written.
  EXPECT_EQ(text_of(text, r.symbols[5]), R"("b": 1)");
}

TEST(JsonExtractor, Cases) {
  struct Case {
    std::string text;
    NameDepth expected;
  };
  // In order: root array elements are at depth 0; comments are skipped, even one left open at the
  // end, but '//' inside a string is text; '.', '[' and ']' within a key become ~1, ~2 and ~3, so
  // they cannot pass for path separators; a repeated key gives one symbol with the last value,
  // hence k.z; a scalar root is processed and yields no symbols.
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

  // The reader skips the comment and finds two elements. The second range is measured in the raw
  // text, where '//' is what follows the comma and the blank.
  std::string commented = "[1, // one\n 2]";
  r = extract_json_symbols(commented);
  ASSERT_EQ(r.symbols.size(), 2u);
  EXPECT_EQ(text_of(commented, r.symbols[1]), "//");

  // Sorted order is a, z, but 'a' starts at byte 9 and 'z' at byte 1, so the range search cannot
  // just move forward from the last match.
  std::string swapped = R"({"z": 1, "a": 2})";
  r = extract_json_symbols(swapped);
  ASSERT_EQ(names(r), (NameDepth{{"a", 0}, {"z", 0}}));
  EXPECT_EQ(text_of(swapped, r.symbols[0]), R"("a": 2)");
  EXPECT_EQ(text_of(swapped, r.symbols[1]), R"("z": 1)");

  std::string quoted = R"({"q\"k": 1, "b\\s": 2})";
  r = extract_json_symbols(quoted);
  ASSERT_EQ(r.symbols.size(), 2u);
  // The name holds the decoded key with one backslash; the text has two, so a search for the
  // decoded key alone would miss it.
  EXPECT_EQ(r.symbols[0].name, "b\\s");
  EXPECT_EQ(text_of(quoted, r.symbols[0]), R"("b\\s": 2)");
  // Sorted after 'b\s', 'q"k' precedes it in the text, where it is found.
  EXPECT_EQ(text_of(quoted, r.symbols[1]), R"("q\"k": 1)");

  std::string lines = "{\n  \"a\": [\n    1\n  ]\n}\n";
  r = extract_json_symbols(lines);
  ASSERT_EQ(r.symbols.size(), 2u);
  EXPECT_EQ(r.symbols[0].line_start, 1u);
  EXPECT_EQ(r.symbols[0].line_end, 3u);
  EXPECT_EQ(r.symbols[1].line_start, 2u);
}

// Two cuts apply: an array gives symbols for its first 20 elements, here [0] to [19] of 25, and
// symbols stop at depth 5, so of the seven keys a to g the last is dropped.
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
  // Columns name the byte where reading failed: in '[1, 2,]' the ']' is column 7, in '[01]' the
  // digit after the zero is column 3. Text that ends inside a value is reported at its last byte,
  // and text without a value has a line but no column.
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
  // 127 nested arrays are accepted and 128 refused, though the brackets balance in both.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(std::holds_alternative<JsonValue>(read_json(ok)));
  std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(std::holds_alternative<JsonReadError>(read_json(too_deep)));
  std::string level200;
  for (int i = 0; i < 200; ++i) level200 += "{\"a\":";
  level200 += "1" + std::string(200, '}');
  EXPECT_EQ(extract_json_symbols(level200).outcome, ConfigOutcome::Failed);
  // A reader that recursed once for each of a million brackets would exhaust the stack; the depth
  // limit must stop it first.
  std::string huge(1000000, '[');
  EXPECT_EQ(extract_json_symbols(huge).outcome, ConfigOutcome::Failed);
}

TEST(JsonReader, ValuesAndEscapes) {
  auto v = read_json(R"({"s": "a\u00e9\ud83d\ude00\n", "n": -1.5e3, "b": false, "x": null, "b": true})");
  ASSERT_TRUE(std::holds_alternative<JsonValue>(v));
  const auto& obj = std::get<JsonValue>(v);
  // Five members are written, but 'b' twice, so four remain, sorted as b, n, s, x; the indexes
  // below depend on that order.
  ASSERT_EQ(obj.members.size(), 4u);
  EXPECT_EQ(obj.members[0].first, "b");
  EXPECT_TRUE(obj.members[0].second.boolean);  // the repeated key keeps its last value
  EXPECT_EQ(obj.members[1].second.text, "-1.5e3");
  // The surrogate pair d83d de00 joins to 0x10000 + 0x3d * 0x400 + 0x200 = 0x1F600, which takes
  // four bytes in UTF-8.
  EXPECT_EQ(obj.members[2].second.text, "a\xC3\xA9\xF0\x9F\x98\x80\n");
  // Half a surrogate pair names no character, and JSON wants a tab inside a string written as an
  // escape, so both are refused.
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
  // The first element ends before the comment, so its range is exact; the later ones are held to
  // the text's bounds.
  EXPECT_EQ(r.symbols[0].byte_start, 0u + 1);
  EXPECT_EQ(r.symbols[0].byte_end, 2u);
  for (const auto& s : r.symbols) EXPECT_LE(s.byte_end, text.size());
}

}  // namespace
}  // namespace tessarin::parsing::config_extractors

#include <functional>
#include <random>

namespace tessarin::parsing::config_extractors {
namespace {

using Located = std::vector<std::tuple<std::string, std::size_t, std::size_t>>;

Located located(const ConfigExtraction& r) {
  Located out;
  for (const auto& s : r.symbols) out.emplace_back(s.name, s.byte_start, s.byte_end);
  return out;
}

// The former walk, which searched every object's keys from the start of the
// whole text. Where keys are unique and written in sorted order it is right.
void former_walk(std::string_view text, const JsonValue& v, const std::string& path, std::size_t a, std::size_t b,
                 std::uint32_t depth, Located& out) {
  if (v.is_object()) {
    // The cursor starts at 0 for each object, nested ones included. Unique keys are still found in
    // the right place, but a key that occurs twice in the text would be found at its first
    // occurrence.
    std::size_t cursor = 0;
    for (const auto& [key, value] : v.members) {
      std::string name = child_key_path(path, key);
      // The needle is the decoded key in quotes, so it matches keys written without escapes, as
      // the generated ones are.
      std::string needle = "\"" + key + "\"";
      std::size_t start = 0, end = text.size();
      std::size_t p = text.find(needle, cursor);
      if (p != std::string_view::npos) {
        start = p;
        std::size_t w = text.find(':', p + needle.size()) + 1;
        while (w < text.size() && (text[w] == ' ' || text[w] == '\n')) ++w;
        // Moving past the value skips the keys nested in it. A member written before the one just
        // found would be missed, hence the need for sorted text.
        end = cursor = json_value_end(text, w);
      }
      out.emplace_back(name, start, end);
      if (depth <= 4) former_walk(text, value, name, start, end, depth + 1, out);
    }
  } else if (v.is_array()) {
    auto ranges = json_element_ranges(text, a, b);
    for (std::size_t i = 0; i < 20 && i < v.elements.size(); ++i) {
      // Elements come from the parsed value and ranges from the text; an element without a range
      // of its own takes the array's.
      JsonRange r = i < ranges.size() ? ranges[i] : JsonRange{a, b};
      out.emplace_back(element_key_path(path, i), r.first, r.second);
      if (depth <= 4) former_walk(text, v.elements[i], element_key_path(path, i), r.first, r.second, depth + 1, out);
    }
  }
}

TEST(JsonExtractor, NestedKeysAreSearchedInsideTheirObject) {
  // Shaped like a package-lock.json: nested objects repeat the root's keys.
  std::string text =
      "{\n"
      "  \"name\": \"demo\",\n"
      "  \"lockfileVersion\": 3,\n"
      "  \"requires\": true,\n"
      "  \"packages\": {\n"
      "    \"\": {\n"
      "      \"name\": \"demo\",\n"
      "      \"version\": \"1.0.0\"\n"
      "    },\n"
      "    \"node_modules/a\": {\n"
      "      \"version\": \"2.0.0\",\n"
      "      \"requires\": {\"name\": 1}\n"
      "    }\n"
      "  }\n"
      "}\n";
  struct Case {
    std::string name;
    std::string range;
  };
  // Listed in sorted key order. The empty key adds nothing after its dot, so its members show two
  // dots in a row. The search from size - 3 steps over the root's closing brace to that of
  // 'packages', and 7 is the length of the pattern that ends 'node_modules/a'.
  std::vector<Case> cases = {
      {"lockfileVersion", "\"lockfileVersion\": 3"},
      {"name", "\"name\": \"demo\""},  // written before 'lockfileVersion'; not the nested one
      {"packages", text.substr(text.find("\"packages\""), text.rfind('}', text.size() - 3) - text.find("\"packages\"") + 1)},
      {"packages.", text.substr(text.find("\"\": {"), text.find("},") + 1 - text.find("\"\": {"))},
      {"packages..name", "\"name\": \"demo\""},
      {"packages..version", "\"version\": \"1.0.0\""},
      {"packages.node_modules/a", text.substr(text.find("\"node_modules/a\""), text.find("}\n    }") + 7 - text.find("\"node_modules/a\""))},
      {"packages.node_modules/a.requires", "\"requires\": {\"name\": 1}"},
      {"packages.node_modules/a.requires.name", "\"name\": 1"},
      {"packages.node_modules/a.version", "\"version\": \"2.0.0\""},
      {"requires", "\"requires\": true"},
  };
  auto r = extract_json_symbols(text);
  ASSERT_EQ(r.outcome, ConfigOutcome::Processed);
  ASSERT_EQ(r.symbols.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(r.symbols[i].name, cases[i].name);
    EXPECT_EQ(text_of(text, r.symbols[i]), cases[i].range) << cases[i].name;
  }
  EXPECT_EQ(r.symbols[1].line_start, 1u);  // the root's name
  EXPECT_EQ(r.symbols[4].line_start, 6u);  // packages..name, not the root's

  // A value that spells a sibling's key is not that key.
  std::string value_first = R"({"x": "a", "a": {"b": "x", "x": 2}})";
  // A plain search for the quoted a would stop at byte 6, which is the value of x. Inside a, the
  // value of b sets the same trap for x.
  r = extract_json_symbols(value_first);
  ASSERT_EQ(names(r), (NameDepth{{"a", 0}, {"a.b", 1}, {"a.x", 1}, {"x", 0}}));
  EXPECT_EQ(text_of(value_first, r.symbols[0]), R"("a": {"b": "x", "x": 2})");
  EXPECT_EQ(text_of(value_first, r.symbols[2]), R"("x": 2)");

  // A key that the file writes with escapes is found where it is written.
  std::string escaped = R"({"\u0061": {"b": 1}, "c": {"b": 2}, "\/x\"\u00e9": 3})";
  // Sorting uses the decoded keys, so the one written last comes first, '/' being lower than 'a';
  // its range still shows the escapes as written.
  r = extract_json_symbols(escaped);
  ASSERT_EQ(names(r), (NameDepth{{"/x\"\u00e9", 0}, {"a", 0}, {"a.b", 1}, {"c", 0}, {"c.b", 1}}));
  EXPECT_EQ(text_of(escaped, r.symbols[0]), R"("\/x\"\u00e9": 3)");
  EXPECT_EQ(text_of(escaped, r.symbols[1]), R"("\u0061": {"b": 1})");
  EXPECT_EQ(text_of(escaped, r.symbols[2]), R"("b": 1)");
  EXPECT_EQ(text_of(escaped, r.symbols[4]), R"("b": 2)");
}

TEST(JsonExtractor, AgreesWithTheFormerWalkWhereItWasRight) {
  // Unique keys written in sorted order, so the former search found each one.
  std::mt19937 rng(5);
  for (int round = 0; round < 30; ++round) {
    // Keys are numbered as they are written, a parent before the keys inside it, and padded to
    // five digits, so sorted order equals written order.
    int counter = 0;
    std::function<std::string(int)> value = [&](int level) -> std::string {
      // Level 6 is forced to a number, which ends the recursion. It lies at depth 6, one past the
      // deepest reported, so the depth cut is compared too.
      unsigned pick = level >= 6 ? 0 : rng() % 4;
      if (pick == 0) return std::to_string(rng() % 100);
      if (pick == 1) return "\"s\"";
      std::string out = pick == 2 ? "{" : "[";
      int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) {
        if (i) out += rng() % 2 ? ", " : ",\n ";
        if (pick == 2) {
          char key[16];
          std::snprintf(key, sizeof key, "k%05d", counter++);
          out += std::string("\"") + key + "\": ";
        }
        out += value(level + 1);
      }
      return out + (pick == 2 ? "}" : "]");
    };
    std::string text = "{\"root\": " + value(0) + "}";
    auto read = read_json(text);
    ASSERT_TRUE(std::holds_alternative<JsonValue>(read)) << text;
    Located want;
    former_walk(text, std::get<JsonValue>(read), "", 0, text.size(), 0, want);
    EXPECT_EQ(located(extract_json_symbols(text)), want) << text;
  }
}

// Searching from the start of the text for each inner key would pass over half a megabyte on
// average, 40000 times; no time is asserted, but the size makes that cost felt.
TEST(JsonExtractor, ManySmallObjectsAreEachSearchedOnce) {
  std::string text = "{";
  for (int i = 0; i < 40000; ++i) {
    char item[64];
    std::snprintf(item, sizeof item, "%s\"k%05d\": {\"v%05d\": 1}", i ? ", " : "", i, i);
    text += item;
  }
  text += "}";
  auto r = extract_json_symbols(text);
  ASSERT_EQ(r.outcome, ConfigOutcome::Processed);
  ASSERT_EQ(r.symbols.size(), 80000u);
  // Outer and inner symbols alternate, k00000 then k00000.v00000, so odd indexes are the inner
  // ones, whose key follows the dot.
  for (std::size_t i = 1; i < r.symbols.size(); i += 2) {
    const auto& s = r.symbols[i];
    ASSERT_EQ(text_of(text, s), "\"" + s.name.substr(s.name.find('.') + 1) + "\": 1") << s.name.str();
  }
}

}  // namespace
}  // namespace tessarin::parsing::config_extractors
