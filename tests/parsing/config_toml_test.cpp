/*
 * Tests TOML from the bottom up: the lexer's tokens, the document tree that read_toml builds, and
 * the symbols that extract_toml_symbols draws from it. Symbols come in document order, unlike
 * sorted JSON keys, with lines counted from 0 and line_end inclusive. When the text is not valid
 * TOML, a simpler line scan may still find headers and keys; the outcome is then Partial, or
 * Failed if it finds none. Large generated texts check that key lookup and node storage stay
 * correct past their small-size paths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "parsing/config_extractors/mod.h"
#include "parsing/config_extractors/toml_lexer.h"
#include "parsing/config_extractors/toml_reader.h"

namespace tessarin::parsing::config_extractors {
namespace {

struct Sym {
  std::string name;
  std::uint32_t depth;
  std::uint32_t line;  // line_start, or 99 for the range 0..0
  bool operator==(const Sym&) const = default;
};

// Lets a failed comparison print as a.x/1@1 instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Sym& s) { return os << s.name << "/" << s.depth << "@" << s.line; }

std::vector<Sym> syms(const ConfigExtraction& r) {
  std::vector<Sym> out;
  for (const auto& s : r.symbols) out.push_back({s.name, s.depth, s.byte_end == 0 ? 99u : s.line_start});
  return out;
}

TEST(TomlExtractor, Cases) {
  struct Case {
    std::string text;
    std::vector<Sym> expected;
  };
  std::vector<Case> cases = {
      {"", {}},
      {"\n  \n\t\n", {}},
      {"[server]\nport = 8080\n", {{"server", 0, 0}, {"server.port", 1, 1}}},
      {"[[bin]]\nname = \"a\"\n[[bin]]\nname = \"b\"\n",
       {{"bin[0]", 0, 0}, {"bin[0].name", 1, 1}, {"bin[1]", 0, 2}, {"bin[1].name", 1, 3}}},
      // A key is on the line where the reader met it, not on an earlier
      // table's line of the same key.
      {"[a]\nx = 1\n[b]\nx = 2\n", {{"a", 0, 0}, {"a.x", 1, 1}, {"b", 0, 2}, {"b.x", 1, 3}}},
      {"[dependencies]\nserde = \"1\"\n\n[dev-dependencies]\nserde = \"2\"\n",
       {{"dependencies", 0, 0}, {"dependencies.serde", 1, 1}, {"dev-dependencies", 0, 3}, {"dev-dependencies.serde", 1, 4}}},
      {"[t]\nq = 0\nw = 0\nx = 1\ny = 2\n# y = 0\n",
       {{"t", 0, 0}, {"t.q", 1, 1}, {"t.w", 1, 2}, {"t.x", 1, 3}, {"t.y", 1, 4}}},
      {"y = 0\nx = 1\ny2 = 2\n", {{"y", 0, 0}, {"x", 0, 1}, {"y2", 0, 2}}},
      {"a = { b = 1 }\n", {{"a", 0, 0}, {"a.b", 1, 0}}},
      {"a = { b = 1 }\nb = 2\n", {{"a", 0, 0}, {"a.b", 1, 0}, {"b", 0, 1}}},
      {"a.b = 1\n", {{"a", 0, 0}, {"a.b", 1, 0}}},
      {"x = 1\na.b.c = 2\n[t.\"d.e\"]\nk = 1\n", {{"x", 0, 0}, {"a", 0, 1}, {"a.b", 1, 1}, {"a.b.c", 2, 1}, {"t", 0, 2}, {"t.d~1e", 1, 2}, {"t.d~1e.k", 2, 3}}},
      {"[ spaced . header ]\nk = 1\n", {{"spaced", 0, 0}, {"spaced.header", 1, 0}, {"spaced.header.k", 2, 1}}},
      {"\"a b\" = 1\n'lit' = 2\n", {{"a b", 0, 0}, {"lit", 0, 1}}},
      {"[\"x[0]\"]\nk = 1\n", {{"x~20~3", 0, 0}, {"x~20~3.k", 1, 1}}},
      {"[a]\n[\"a.b\"]\n", {{"a", 0, 0}, {"a~1b", 0, 1}}},
      // Tables that a longer header made are on that header's line.
      {"[a.b.c.d.e.f.g]\n",
       {{"a", 0, 0}, {"a.b", 1, 0}, {"a.b.c", 2, 0}, {"a.b.c.d", 3, 0}, {"a.b.c.d.e", 4, 0}, {"a.b.c.d.e.f", 5, 0}}},
      {"[x.y]\nk = 1\n[x]\nj = 2\n", {{"x", 0, 2}, {"x.y", 1, 0}, {"x.y.k", 2, 1}, {"x.j", 1, 3}}},
  };
  for (const auto& c : cases) {
    auto r = extract_toml_symbols(c.text);
    ASSERT_EQ(r.outcome, ConfigOutcome::Processed) << c.text << ": " << r.diagnostic.message;
    EXPECT_EQ(syms(r), c.expected) << c.text;
    for (std::size_t i = 0; i < r.symbols.size(); ++i) EXPECT_EQ(r.symbols[i].sort_order, i);
  }
}

TEST(TomlExtractor, RangesCoverWholeLines) {
  std::string text = "[server]\nport = 8080";
  auto r = extract_toml_symbols(text);
  ASSERT_EQ(r.symbols.size(), 2u);
  // The header line takes 9 bytes with its break, so port starts at 9. Both ranges end with the
  // text, as the last line has no break.
  EXPECT_EQ(r.symbols[0].byte_start, 0u);
  EXPECT_EQ(r.symbols[0].byte_end, text.size());
  EXPECT_EQ(r.symbols[0].line_end, 1u);
  EXPECT_EQ(r.symbols[1].byte_start, 9u);
  EXPECT_EQ(r.symbols[1].byte_end, text.size());
}

// A value over lines (an array, a multi-line string, an inline table holding
// one) is its key's through the line it ends on, and no line inside it holds
// a key: an edit of the key's first line alone broke the file.
TEST(TomlExtractor, ValuesOverLinesAreTheirKeys) {
  struct Case {
    std::string text;
    std::string name;
    std::string range;
  };
  // One text appears under several names because a table and its keys are cut differently: a key
  // at line level takes its whole lines, trailing comment and break included, while a key of an
  // inline table takes its own bytes. A table made by a longer header has that header's line as
  // its range.
  std::vector<Case> cases = {
      {"deps = [\n  \"a\",\n  \"b\",\n] # end\nx = 1\n", "deps", "deps = [\n  \"a\",\n  \"b\",\n] # end\n"},
      {"[t]\ndesc = \"\"\"\nname = \"fake\"\n\"\"\"\nx = 1\n", "t.desc", "desc = \"\"\"\nname = \"fake\"\n\"\"\"\n"},
      {"s = '''\nname = 1'''", "s", "s = '''\nname = 1'''"},
      {"p = { q = [\n1,\n] }\nx = 1\n", "p", "p = { q = [\n1,\n] }\n"},
      {"p = { q = [\n1,\n] }\nx = 1\n", "p.q", "q = [\n1,\n]"},
      {"a = [\r\n  1,\r\n]\r\nx = 1\r\n", "a", "a = [\r\n  1,\r\n]\r\n"},
      {"x = 1\n", "x", "x = 1\n"},
      // A table with a header runs through the last entry under it, not into
      // a later header's table, nor over the comments after it.
      {"[a]\nx = 1\ny = [\n2,\n]\n# c\n\n[b]\n", "a", "[a]\nx = 1\ny = [\n2,\n]\n"},
      {"[a]\nx = 1\n[a.b]\nz = 2\n", "a", "[a]\nx = 1\n"},
      {"[a]\nx = 1\n[a.b]\nz = 2\n", "a.b", "[a.b]\nz = 2\n"},
      {"[a]\nb.c = 1\nb.d = 2\n[e]\n", "a", "[a]\nb.c = 1\nb.d = 2\n"},
      {"[a]\nb.c = 1\nb.d = 2\n[e]\n", "a.b", "b.c = 1\n"},
      {"[[bin]]\nname = \"a\"\n[[bin]]\nname = \"b\"\n", "bin[0]", "[[bin]]\nname = \"a\"\n"},
      {"[empty]\n\n[b]\nk = 1\n", "empty", "[empty]\n"},
      {"[a.b]\nk = 1\n", "a", "[a.b]\n"},
      // A key of an inline table stands on its own bytes, its line holding others.
      {"p = { x = 1, y = { z = 2 } }\n", "p.y", "y = { z = 2 }"},
      {"p = { x = 1, y = { z = 2 } }\n", "p.y.z", "z = 2"},
      {"p = { a.b = 1 }\n", "p.a.b", "b = 1"},
  };
  for (const auto& c : cases) {
    auto r = extract_toml_symbols(c.text);
    ASSERT_EQ(r.outcome, ConfigOutcome::Processed) << c.text;
    std::vector<std::string> names;
    for (const auto& s : r.symbols) {
      names.push_back(s.name);
      if (s.name != c.name) continue;
      EXPECT_EQ(c.text.substr(s.byte_start, s.byte_end - s.byte_start), c.range) << c.text;
      auto breaks = std::count(c.range.begin(), c.range.end() - 1, '\n');
      EXPECT_EQ(s.line_end - s.line_start, static_cast<std::uint32_t>(breaks)) << c.text;
    }
    // Without this, a case whose symbol is absent would pass, as the loop above would compare
    // nothing.
    EXPECT_NE(std::find(names.begin(), names.end(), c.name), names.end()) << c.text;
    // A bare 'name' would mean that the second line of the string s was read as a key.
    EXPECT_EQ(std::find(names.begin(), names.end(), "name"), names.end()) << c.text;
  }
}

TEST(TomlExtractor, FallbackScan) {
  struct Case {
    std::string text;
    ConfigOutcome outcome;
    std::vector<Sym> expected;
  };
  // Depths differ from those of a good read: a plain header has as many as it has parts, so [a] is
  // at 1 and [a.b.c.d] at 4, with keys one deeper. The header is one symbol, with none for its
  // parents. A key under the five-part header would be at 6 and is dropped. The scan does not
  // refuse a repeated key, so k appears twice, and a dotted key under a header stays one name with
  // its dot as ~1.
  std::vector<Case> cases = {
      {"[a]\nx = \n", ConfigOutcome::Partial, {{"a", 1, 0}, {"a.x", 2, 1}}},
      {"[[a.b]]\nk = 1\n= 2\n", ConfigOutcome::Partial, {{"a.b", 1, 0}, {"a.b.k", 2, 1}}},
      {"= 1\n", ConfigOutcome::Failed, {}},
      {"k = \np.q = [\n[t]\np.q = 1\n\"s\" = 1 = 2\n", ConfigOutcome::Partial,
       {{"k", 1, 0}, {"p.q", 1, 1}, {"t", 1, 2}, {"t.p~1q", 2, 3}, {"t.s", 2, 4}}},
      {"[a.b.c.d]\nk = 1\nk = 2\n[ ]\n[[x\n", ConfigOutcome::Partial, {{"a.b.c.d", 4, 0}, {"a.b.c.d.k", 5, 1}, {"a.b.c.d.k", 5, 2}}},
      {"[a.b.c.d.e]\nk = 1\nk = 2\n", ConfigOutcome::Partial, {{"a.b.c.d.e", 5, 0}}},
  };
  for (const auto& c : cases) {
    auto r = extract_toml_symbols(c.text);
    EXPECT_EQ(r.outcome, c.outcome) << c.text;
    EXPECT_EQ(syms(r), c.expected) << c.text;
    EXPECT_EQ(r.diagnostic.source, "toml");
    EXPECT_FALSE(r.diagnostic.message.empty());
    EXPECT_EQ(r.diagnostic.fallback_used, c.outcome == ConfigOutcome::Partial) << c.text;
  }
  auto r = extract_toml_symbols("[a]\nx = \n");
  ASSERT_TRUE(r.diagnostic.span.has_value());
  EXPECT_EQ(r.diagnostic.line, 2u);
  // Diagnostics count from 1, unlike symbols: the second line starts at byte 4, so byte 4 itself
  // would be column 1.
  EXPECT_EQ(r.diagnostic.column, static_cast<std::uint32_t>(r.diagnostic.span->first - 4 + 1));
}

TEST(TomlExtractor, BadInputFailsCleanly) {
  auto r = extract_toml_symbols("a = \"\xff\"\n");
  EXPECT_EQ(r.outcome, ConfigOutcome::Failed);
  EXPECT_EQ(r.diagnostic.source, "utf-8");
  // The bytes are checked before any TOML is read, so the error names an index in its message and
  // carries no line or span.
  EXPECT_EQ(r.diagnostic.message, "invalid utf-8 sequence of 1 bytes from index 5");
  EXPECT_FALSE(r.diagnostic.line.has_value());
  EXPECT_FALSE(r.diagnostic.span.has_value());

  // The first texts are too deep and the rest break a rule: an open string, a key or table defined
  // twice, an inline table extended later, a month 13, a hex prefix without digits, an integer
  // beyond 64 bits, two entries on one line, a trailing comma in an inline table. The arrays and
  // the dotted texts are otherwise well formed, so depth alone must refuse them.
  std::vector<std::string> rejected = {
      "a = [" + std::string(200, '[') + std::string(201, ']') + "\n",
      "a = " + std::string(200, '{') + "\n",
      "[" + [] {
        std::string s = "k";
        for (int i = 0; i < 200; ++i) s += ".k";
        return s;
      }() + "]\n",
      [] {
        // Dotted keys inside nested inline tables multiply the depth.
        std::string dotted = "k";
        for (int i = 0; i < 100; ++i) dotted += ".k";
        std::string s = "a = ";
        // Each round opens one brace but adds a key of 101 parts, so 100 rounds would make 10100
        // nested tables; a limit that counted braces alone would see 100.
        for (int i = 0; i < 100; ++i) s += "{" + dotted + " = ";
        return s + "1" + std::string(100, '}') + "\n";
      }(),
      "a = \"unterminated\n",
      "a = '''open\n",
      "a = 1\na = 2\n",
      "[t]\n[t]\n",
      "a = {x = 1}\na.y = 2\n",
      "a = 1979-13-01\n",
      "a = 0x\n",
      "a = 99999999999999999999\n",
      "a = 1 b = 2\n",
      "a = {x = 1,}\n",
  };
  for (const auto& text : rejected) {
    auto res = extract_toml_symbols(text);
    // Partial is accepted as well as Failed, because the line scan can still find keys in some of
    // these texts.
    EXPECT_NE(res.outcome, ConfigOutcome::Processed) << text.substr(0, 40);
    EXPECT_EQ(res.diagnostic.source, "toml");
    ASSERT_TRUE(res.diagnostic.span.has_value()) << text.substr(0, 40);
    // A span must be ordered and lie within the text, so that a caller can cut the text with it
    // even when the error is at the end.
    EXPECT_LE(res.diagnostic.span->first, res.diagnostic.span->second);
    EXPECT_LE(res.diagnostic.span->second, text.size());
  }
}

// The n-th entry of a table, in document order.
const TomlEntry& nth(const TomlTable& t, std::size_t n) {
  // n must be less than the table's size; nothing here checks it, so tests assert the size first.
  // The reference points into the table and lives as long as the document.
  auto it = t.entries().begin();
  for (std::size_t i = 0; i < n; ++i) ++it;
  return *it;
}

TEST(TomlReader, DocumentModel) {
  std::string text =
      "title = \"x\" # c\n"
      "[fruit]\napple.color = 'red'\n[fruit.apple.texture]\nsmooth = true\n"
      "[[p]]\nn = 1\n[[p]]\n"
      "[v]\nints = [1, 2_000, -3, 0xff]\nf = [1.5, -inf, 6e-2]\nd = [1979-05-27T07:32:00Z, 1979-05-27 07:32:00, 07:32:00]\n"
      "s = \"\"\"\nline\\\n   more\"\"\"\nl = '''\n'q''''\nit = { a = 1, b.c = 2 }\n";
  auto read = read_toml(text);
  // The message is built only when the assertion fails, so std::get is not asked for an error that
  // a good read does not hold.
  ASSERT_TRUE(std::holds_alternative<TomlDocument>(read)) << std::get<TomlReadError>(read).message;
  const TomlTable& root = std::get<TomlDocument>(read).root();
  ASSERT_EQ(root.size(), 4u);
  EXPECT_EQ(nth(root, 0).key, "title");
  EXPECT_EQ(nth(root, 0).item.value.text(), "x");
  EXPECT_EQ(nth(root, 1).item.kind, TomlItem::Kind::Table);
  const TomlTable& fruit = *nth(root, 1).item.table();
  ASSERT_EQ(fruit.size(), 1u);
  const TomlTable& apple = *nth(fruit, 0).item.table();
  // The dotted key apple.color made this table and the later header [fruit.apple.texture] adds to
  // it, so it holds both color and texture.
  ASSERT_EQ(apple.size(), 2u);
  EXPECT_EQ(nth(apple, 1).key, "texture");
  EXPECT_EQ(nth(root, 2).item.kind, TomlItem::Kind::ArrayOfTables);
  EXPECT_EQ(nth(root, 2).item.tables().size(), 2u);
  const TomlTable& v = *nth(root, 3).item.table();
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(nth(v, 0).item.value.array().size(), 4u);
  EXPECT_EQ(nth(v, 1).item.value.array()[1].type, TomlValue::Type::Float);
  EXPECT_EQ(nth(v, 2).item.value.array()[1].type, TomlValue::Type::DateTime);
  // The break right after the opening quotes is dropped, and the backslash at the line's end
  // swallows the break and the indent after it, which joins 'line' and 'more'.
  EXPECT_EQ(nth(v, 3).item.value.text(), "linemore");
  // Four quotes end this string: the first is content and the last three close it.
  EXPECT_EQ(nth(v, 4).item.value.text(), "'q'");
  const TomlValue& it = nth(v, 5).item.value;
  ASSERT_EQ(it.type, TomlValue::Type::InlineTable);
  ASSERT_EQ(it.table()->size(), 2u);
  // The dotted key b.c inside the braces makes b an inline table of its own, so the outer one has
  // two entries, a and b.
  EXPECT_EQ(nth(*it.table(), 1).item.value.type, TomlValue::Type::InlineTable);
  // Spans point at the source text.
  EXPECT_EQ(text.substr(nth(root, 0).key_span.start, nth(root, 0).key_span.end - nth(root, 0).key_span.start),
            "title");
}

TEST(TomlLexer, TokensCoverTheTextWithoutGaps) {
  std::string text = "a.\"b\" = [1, 'x'] # note\r\n[t]\n";
  TomlLexer lex(text);
  std::uint32_t at = 0;
  bool value = false;
  while (true) {
    // The caller picks the mode for each token: keys until an equals sign, values from there to
    // the line's end. That is enough here because no value runs over a line.
    TomlToken t = lex.next(value ? TomlLexMode::Value : TomlLexMode::Key);
    ASSERT_NE(t.kind, TomlTokenKind::Error) << t.value;
    if (t.kind == TomlTokenKind::Eof) break;
    // Blanks and comments must come as tokens too, since each token has to start where the last
    // one ended.
    EXPECT_EQ(t.start, at);
    at = t.end;
    if (t.kind == TomlTokenKind::Equals) value = true;
    if (t.kind == TomlTokenKind::Newline) value = false;
  }
  // The loop ends at Eof without comparing its start, so this is what shows that no tail was left
  // out.
  EXPECT_EQ(at, text.size());
}

}  // namespace
}  // namespace tessarin::parsing::config_extractors

#include <functional>

namespace tessarin::parsing::config_extractors {
namespace {

// The plain search that the indexes replace: what they must answer.
const TomlEntry* linear_find(const TomlTable& table, std::string_view key) {
  for (const auto& e : table.entries()) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

void for_each_table(const TomlTable& table, const std::function<void(const TomlTable&)>& fn) {
  // A table is visited before those inside it. The three branches follow the ways an entry holds
  // tables: a single table, an array of tables, or an inline table as its value. Tables inside
  // value arrays are not visited.
  fn(table);
  for (const auto& e : table.entries()) {
    if (e.item.table()) for_each_table(*e.item.table(), fn);
    for (const auto* t : e.item.tables()) for_each_table(*t, fn);
    if (e.item.kind == TomlItem::Kind::Value && e.item.value.table()) for_each_table(*e.item.value.table(), fn);
  }
}

TEST(TomlReader, KeyIndexAgreesWithALinearScan) {
  std::string text = "a = 1\nb.c = 2\nb.d.e = 3\n\"q k\" = 4\n'' = 5\nit = { x = 1, y.z = 2 }\n[t]\nk = 1\n[t.u]\n"
                     "[[arr]]\nk = 1\n[[arr]]\nk = 2\n[b.f]\ng = 1\n";
  text += "[big]\n";
  for (int i = 0; i < 50000; ++i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  auto read = read_toml(text);
  ASSERT_TRUE(std::holds_alternative<TomlDocument>(read)) << std::get<TomlReadError>(read).message;
  std::size_t tables = 0, lookups = 0;
  for_each_table(std::get<TomlDocument>(read).root(), [&](const TomlTable& t) {
    ++tables;
    for (const auto& e : t.entries()) {
      // Keys are unique in a table, so the scan would answer the entry itself.
      ASSERT_EQ(t.find(e.key), &e) << e.key;
      // In the table of 50000 keys a scan for each key would take over a billion comparisons, so
      // large tables rely on the identity check above.
      if (t.size() < 100) {
        EXPECT_EQ(t.find(e.key), linear_find(t, e.key));
      }
      ++lookups;
    }
    // Some of these keys do exist in some tables: the root has an empty key and t has k. Comparing
    // with the scan covers both answers, and 'b.c' must not match as a path.
    for (std::string_view absent : {"zz", "", "k", "b.c"}) EXPECT_EQ(t.find(absent), linear_find(t, absent));
  });
  // Root, b, b.d, it, it.y, t, t.u, two elements of arr, b.f and big.
  EXPECT_EQ(tables, 11u);
  EXPECT_GT(lookups, 50000u);

  // The index still refuses what the scan refused.
  for (std::string bad : {"a = 1\na = 2\n", "[a]\n[a]\n", "a.b = 1\na = 2\n", "x = {a = 1}\n[x]\n"}) {
    EXPECT_TRUE(std::holds_alternative<TomlReadError>(read_toml(bad))) << bad;
  }
  // Around the size at which a table starts its index: every key found, and
  // a repeat of the first, a middle or the last key refused.
  for (int n : {14, 15, 16, 17, 33}) {
    std::string keys;
    for (int i = 0; i < n; ++i) keys += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    const std::string doc_text = "[t]\n" + keys;  // the document's keys are views into it
    auto ok = read_toml(doc_text);
    ASSERT_TRUE(std::holds_alternative<TomlDocument>(ok)) << n;
    const TomlTable& t = *std::get<TomlDocument>(ok).root().find("t")->item.table();
    for (int i = 0; i < n; ++i) EXPECT_NE(t.find("k" + std::to_string(i)), nullptr) << n << " k" << i;
    // Keys run from k0 to k(n-1), so this is the first one that must not be found.
    EXPECT_EQ(t.find("k" + std::to_string(n)), nullptr) << n;
    for (int repeat : {0, n / 2, n - 1}) {
      // The repeat is the last line, so it is met when the table already holds n keys; for 14 the
      // repeats are k0, k7 and k13.
      const std::string repeated = "[t]\n" + keys + "k" + std::to_string(repeat) + " = 0\n";
      EXPECT_TRUE(std::holds_alternative<TomlReadError>(read_toml(repeated)))
          << n << " repeat k" << repeat;
    }
  }
}

// Short keys with many small values take more node bytes than a read's
// first block holds for their text: the nodes past it must read the same.
TEST(TomlReader, NodesPastTheFirstBlockReadWhole) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "k" + std::to_string(i) + "=[1,2,3,4,5,6,7,8]\n";
  auto read = read_toml(text);
  ASSERT_TRUE(std::holds_alternative<TomlDocument>(read)) << std::get<TomlReadError>(read).message;
  const TomlTable& root = std::get<TomlDocument>(read).root();
  ASSERT_EQ(root.size(), 20000u);
  // Steps of 997 sample 21 keys from start to end, on both sides of a block boundary wherever it
  // falls.
  for (int i = 0; i < 20000; i += 997) {
    const TomlEntry* e = root.find("k" + std::to_string(i));
    ASSERT_NE(e, nullptr) << i;
    const auto values = e->item.value.array();
    ASSERT_EQ(values.size(), 8u) << i;
    // Numbers keep their source text, so the last of the eight elements reads back as '8'.
    EXPECT_EQ(values[7].text(), "8") << i;
  }
}

TEST(TomlExtractor, ManyTablesFindTheirKeys) {
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "[t" + std::to_string(i) + "]\nk" + std::to_string(i) + " = 1\n";
  auto r = extract_toml_symbols(text);
  ASSERT_EQ(r.outcome, ConfigOutcome::Processed) << r.diagnostic.message;
  ASSERT_EQ(r.symbols.size(), 60000u);
  // A table takes two lines and gives two symbols in document order, so a symbol's index is its
  // line.
  for (std::size_t i = 0; i < r.symbols.size(); ++i) ASSERT_EQ(r.symbols[i].line_start, i) << r.symbols[i].name.str();
}

TEST(TomlExtractor, ManyTablesFindTheirHeaders) {
  std::string text;
  // Three lines per round. The arrays a0, a1 and a2 take turns and get 10000 elements each; 29999
  // % 3 is 2, so the last header is a2[9999]. An array's elements stay together in the output, so
  // an index no longer equals a line and the checks go by name.
  for (int i = 0; i < 30000; ++i) text += "[t" + std::to_string(i) + "]\nk = 1\n[[a" + std::to_string(i % 3) + "]]\n";
  auto r = extract_toml_symbols(text);
  ASSERT_EQ(r.outcome, ConfigOutcome::Processed) << r.diagnostic.message;
  ASSERT_EQ(r.symbols.size(), 30000u * 3);
  // Document order: t0, t0.k, a0, ...; then tables in order; spot-check lines.
  for (const auto& s : r.symbols) {
    if (s.name == "t29999") {
      EXPECT_EQ(s.line_start, 29999u * 3);
    } else if (s.name == "t29999.k") {
      EXPECT_EQ(s.line_start, 29999u * 3 + 1);
    } else if (s.name == "a2[9999]") {
      EXPECT_EQ(s.line_start, 29999u * 3 + 2);
    }
  }
}

}  // namespace
}  // namespace tessarin::parsing::config_extractors
