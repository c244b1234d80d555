/*
 * Checks that YAML text is turned into a flat list of symbols, each with a dotted path, a depth
 * and a byte range in the source. Most tests pass a whole text to extract_yaml_symbols and compare
 * names and depths, the text cut out by the offsets, or the failure diagnostic. Two tests go below
 * it: one reads scalars through read_yaml, the other compares YamlKeyIndex with a plain scan on
 * random texts. The remaining ones put large or repetitive inputs through the extractor, where key
 * lookup and alias expansion have limits to keep.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsing/config_extractors/yaml.h"
#include "parsing/config_extractors/yaml_reader.h"
#include "marked_twin.h"

namespace tessarin::parsing::config_extractors {
namespace {

using NameDepth = std::vector<std::pair<std::string, std::uint32_t>>;

// Reduces a result to (name, depth) pairs in symbol order, so one vector comparison catches a
// missing, extra, reordered or wrongly nested symbol.
NameDepth names(const ConfigExtraction& r) {
  NameDepth out;
  for (const auto& s : r.symbols) out.emplace_back(s.name, s.depth);
  return out;
}

// The range is half-open: byte_end is the first byte after the symbol, so the length is the plain
// difference.
std::string text_of(std::string_view text, const SymbolRecord& s) {
  return std::string(text.substr(s.byte_start, s.byte_end - s.byte_start));
}

// Returns the first symbol with exactly this full path, or null. The pointer points into
// r.symbols, so it must not be used after r is assigned a new result.
const SymbolRecord* find(const ConfigExtraction& r, std::string_view name) {
  for (const auto& s : r.symbols) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

TEST(YamlExtractor, Cases) {
  struct Case {
    std::string text;
    NameDepth expected;
  };
  // Twenty-five top-level items against an expected list of twenty: items [20] to [24] must yield
  // no symbol.
  std::string seq25;
  for (int i = 0; i < 25; ++i) seq25 += "- " + std::to_string(i) + "\n";
  NameDepth first20;
  for (int i = 0; i < 20; ++i) first20.emplace_back("[" + std::to_string(i) + "]", 0);
  // Each row fixes a naming or depth rule. A dot inside a key becomes ~1, so the key a.b cannot be
  // mistaken for b under a. The null key ~ gives no symbol, and neither does its child x, while
  // 0x10 is named by its value, 16. In the nested row f has depth 5 and g, which would have depth
  // 6, is dropped. An alias repeats the children of its anchor under the new key, but a mapping
  // tagged !Ref, or a !!set, shows no children.
  std::vector<Case> cases = {
      {"", {}},
      {"just a scalar\n", {}},
      {"a: 1\nc:\n  b: 2\n", {{"a", 0}, {"c", 0}, {"c.b", 1}}},
      {"a.b: 1\n", {{"a~1b", 0}}},
      {"true: 1\n~: {x: 1}\n1: 2\n0x10: 3\n", {{"true", 0}, {"1", 0}, {"16", 0}}},
      {"on: push\nyes: 1\n", {{"on", 0}, {"yes", 0}}},
      {"a: {b: {c: {d: {e: {f: {g: 1}}}}}}\n",
       {{"a", 0}, {"a.b", 1}, {"a.b.c", 2}, {"a.b.c.d", 3}, {"a.b.c.d.e", 4}, {"a.b.c.d.e.f", 5}}},
      {seq25, first20},
      {"base: &b {x: 1}\nother: *b\n", {{"base", 0}, {"base.x", 1}, {"other", 0}, {"other.x", 1}}},
      {"t: !Ref {x: 1}\n", {{"t", 0}}},
      {"b: !!binary aGk=\ns: !!set {x: null}\nn: !!str 12\n", {{"b", 0}, {"s", 0}, {"n", 0}}},
  };
  for (const auto& c : cases) {
    auto r = extract_yaml_symbols(c.text);
    ASSERT_EQ(r.outcome, ConfigOutcome::Processed) << c.text << ": " << r.diagnostic.message;
    EXPECT_EQ(names(r), c.expected) << c.text;
    // sort_order must equal the position in the list, without gaps, also where an alias or a
    // dropped key lies in between.
    for (std::size_t i = 0; i < r.symbols.size(); ++i) EXPECT_EQ(r.symbols[i].sort_order, i);
  }
}

TEST(YamlExtractor, KeyRanges) {
  std::string text = "c:\n  b: 2\n\n  # note\n  d: 3\ne: 4\n";
  auto r = extract_yaml_symbols(text);
  // Also guards the fixed indexes 0 and 3 used below.
  ASSERT_EQ(names(r), (NameDepth{{"c", 0}, {"c.b", 1}, {"c.d", 1}, {"e", 0}}));
  // The range of c runs up to the start of e, so the blank line and the comment between its
  // children belong to it.
  EXPECT_EQ(text_of(text, r.symbols[0]), "c:\n  b: 2\n\n  # note\n  d: 3\n");
  EXPECT_EQ(text_of(text, r.symbols[3]), "e: 4\n");

  // A key searched from where the one before it ends: a same-named key
  // nested in an earlier sibling, or a line of its block scalar, is passed.
  struct Range {
    std::string name;
    std::string text;
  };
  struct Case {
    std::string text;
    std::vector<Range> ranges;
  };
  // A nested key's range starts at the key itself, not at its line's indentation: a.b gives "b: 1"
  // without the two spaces. Quotes stay in the range although the name is unquoted, so 'it''s' is
  // found under the name it's.
  const std::vector<Case> cases = {
      {"x: 1\n'q': 2\n\"d\": 3\n\"e\\\"f\": 4\n'it''s': 5\n",
       {{"x", "x: 1\n"}, {"q", "'q': 2\n"}, {"d", "\"d\": 3\n"}, {"e\"f", "\"e\\\"f\": 4\n"}, {"it's", "'it''s': 5\n"}}},
      {"a:\n  b: 1\nb: 2\n", {{"a", "a:\n  b: 1\n"}, {"a.b", "b: 1\n"}, {"b", "b: 2\n"}}},
      {"paths:\n  \"/pets\":\n    get: 1\n  '/pets/{id}':\n    get: 2\n",
       {{"paths./pets", "\"/pets\":\n    get: 1\n"}, {"paths./pets.get", "get: 1\n"},
        {"paths./pets/{id}", "'/pets/{id}':\n    get: 2\n"}, {"paths./pets/{id}.get", "get: 2\n"}}},
      {"m: |\n  n: in the scalar\nn: 1\n", {{"m", "m: |\n  n: in the scalar\n"}, {"n", "n: 1\n"}}},
      {"d:\n  d: inner\n  t: s\n", {{"d", "d:\n  d: inner\n  t: s\n"}, {"d.d", "d: inner\n"}, {"d.t", "t: s\n"}}},
      // A block sequence may stand at its key's own indentation.
      {"steps:\n- uses: a\n- run: b\nafter: 1\n",
       {{"steps", "steps:\n- uses: a\n- run: b\n"}, {"steps[1]", "- run: b\n"}, {"steps[1].run", "run: b\n"},
        {"after", "after: 1\n"}}},
  };
  for (const auto& c : cases) {
    r = extract_yaml_symbols(c.text);
    ASSERT_EQ(r.outcome, ConfigOutcome::Processed) << c.text;
    // Only the listed symbols are compared; others, such as steps[0] in the last case, may be
    // present without being named here.
    for (const auto& want : c.ranges) {
      const SymbolRecord* s = find(r, want.name);
      ASSERT_TRUE(s) << want.name;
      EXPECT_EQ(text_of(c.text, *s), want.text) << c.text << " / " << want.name;
    }
  }

  // Both items hold the key name, so the second lookup must not stop at the first item's line. The
  // range of an item takes in the indentation before its dash, while the key inside it starts
  // after the dash.
  std::string steps = "steps:\n  - name: a\n    run: x\n  - name: b\n";
  r = extract_yaml_symbols(steps);
  const SymbolRecord* s0 = find(r, "steps[0]");
  const SymbolRecord* n0 = find(r, "steps[0].name");
  const SymbolRecord* n1 = find(r, "steps[1].name");
  ASSERT_TRUE(s0 && n0 && n1);
  EXPECT_EQ(text_of(steps, *s0), "  - name: a\n    run: x\n");
  EXPECT_EQ(text_of(steps, *n0), "name: a\n");
  EXPECT_EQ(text_of(steps, *n1), "name: b\n");

  std::string flow = "k: [x, y]\n";
  r = extract_yaml_symbols(flow);
  ASSERT_EQ(names(r), (NameDepth{{"k", 0}, {"k[0]", 1}, {"k[1]", 1}}));
  // Flow items have no line of their own, so k[0] takes the range of its parent k.
  EXPECT_EQ(r.symbols[1].byte_start, r.symbols[0].byte_start);
  EXPECT_EQ(r.symbols[1].byte_end, r.symbols[0].byte_end);
}

// A byte-order mark opens many files saved on Windows; the reader skips it,
// and the keys must be found as in the same text without it: the same
// symbols, lines and depths, every byte offset three further on.
TEST(YamlExtractor, AByteOrderMarkMovesOnlyTheOffsets) {
  const std::vector<std::string> texts = {
      "a: 1\nb:\n  c: 2\n",
      "a:\n  c: 1\nb: 2\n",
      "- a\n- b\n",
      "- name: x\n  run: y\n- name: z\n",
      "steps:\n- uses: a\n- run: b\nafter: 1\n",
      "\"q\": 1\n'r': {s: 2}\n",
      "  a: 1\n  b: 2\n",
      "on: push\njobs:\n  build:\n    runs-on: x\n    steps:\n      - run: make\n",
  };
  for (const std::string& text : texts) {
    // The literal ends before the text is appended; inside one literal, a following hex digit
    // would be read as part of the last \x escape.
    const std::string marked = "\xEF\xBB\xBF" + text;
    auto plain = extract_yaml_symbols(text);
    auto with_mark = extract_yaml_symbols(marked);
    ASSERT_EQ(plain.outcome, ConfigOutcome::Processed) << text;
    ASSERT_EQ(with_mark.outcome, ConfigOutcome::Processed) << text << ": " << with_mark.diagnostic.message;
    ASSERT_EQ(names(with_mark), names(plain)) << text;
    // Each symbol is cut from its own input, the plain one from text and the marked one from
    // marked, so a wrong shift shows up as different text.
    expect_marked_twin(text, plain, with_mark, [&](const SymbolRecord& p, const SymbolRecord& m) {
      EXPECT_EQ(text_of(marked, m), text_of(text, p)) << text << " / " << p.name.view();
    });
  }
}

TEST(YamlExtractor, ReaderErrorsGiveFailedOutcome) {
  // The key a holds ten scalars and each of the nine keys b to j holds ten aliases of the one
  // before: b stands for 100 scalars, c for 1000, and j for 10^10. The text itself stays small, so
  // only a limit on expansion can stop it.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  std::string deep_block;
  // Level i is indented by 2 * i blanks, which nests 200 block mappings, beyond the 128 levels the
  // reader accepts. This reaches the limit through indentation, as the bracket case does through
  // flow sequences.
  for (int i = 0; i < 200; ++i) deep_block += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k:\n";
  deep_block += std::string(400, ' ') + "v\n";
  // Text holding only comments or line breaks fails, whereas the empty text and a lone scalar in
  // the Cases test are processed with no symbols. A second document, an unknown alias, invalid
  // UTF-8 and a core tag that does not fit its value fail as well.
  std::vector<std::string> cases = {
      "# only a comment\n",
      "\n\n",
      "a: 1\n---\nb: 2\n",
      "a: *nowhere\n",
      std::string(200, '[') + std::string(200, ']'),
      deep_block,
      bomb,
      "a: \"unterminated\n",
      "a: [1, 2\n",
      "a: 1\n b: 2\n",
      "a: \xff\xfe\x80\n",
      "x: !!int abc\n",
      "x: !!str {a: 1}\n",
      "{a: 1",
  };
  for (const auto& text : cases) {
    auto r = extract_yaml_symbols(text);
    EXPECT_EQ(r.outcome, ConfigOutcome::Failed) << text.substr(0, 60);
    // A failure leaves no partial result: keys read before the error are not reported.
    EXPECT_TRUE(r.symbols.empty());
    EXPECT_EQ(r.diagnostic.source, "yaml");
    EXPECT_FALSE(r.diagnostic.message.empty());
    EXPECT_FALSE(r.diagnostic.fallback_used);
  }
  auto r = extract_yaml_symbols("a: 1\n b: 2\n");
  // The wrongly indented key is on the second line, and the diagnostic must give that as 2.
  EXPECT_EQ(r.diagnostic.line, 2u);
  EXPECT_TRUE(r.diagnostic.column.has_value());
}

// Plain scalars are resolved, then written back in one normal form. 010 is decimal and gives 10,
// 0o17 is octal and gives 1 * 8 + 7 = 15, 1.50 loses its last zero, and 1e3 becomes 1000.0. The
// words on and yes stay strings, as do the quoted 'true' and the signed hexadecimal -0x1.
TEST(YamlReader, CoreSchemaScalars) {
  auto v = read_yaml("a: on\nb: yes\nc: 010\nd: 0o17\ne: 1.50\nf: .inf\ng: null\nh: 'true'\ni: True\nj: -0x1\nk: 1e3\n");
  ASSERT_TRUE(std::holds_alternative<YamlValue>(v));
  const auto& m = std::get<YamlValue>(v);
  ASSERT_EQ(m.entries.size(), 11u);
  // Entries are addressed by position, so this relies on the reader keeping the keys in source
  // order: a is 0, k is 10.
  auto kind = [&](std::size_t i) { return m.entries[i].second.kind; };
  auto text = [&](std::size_t i) { return m.entries[i].second.text; };
  EXPECT_EQ(kind(0), YamlValue::Kind::String);
  EXPECT_EQ(text(0), "on");
  EXPECT_EQ(kind(1), YamlValue::Kind::String);
  EXPECT_EQ(text(2), "10");
  EXPECT_EQ(text(3), "15");
  EXPECT_EQ(text(4), "1.5");
  EXPECT_EQ(text(5), ".inf");
  EXPECT_EQ(kind(6), YamlValue::Kind::Null);
  EXPECT_EQ(kind(7), YamlValue::Kind::String);
  EXPECT_EQ(kind(8), YamlValue::Kind::Boolean);
  EXPECT_EQ(kind(9), YamlValue::Kind::String);
  EXPECT_EQ(text(10), "1000.0");
  // 128 levels are allowed, 129 are not.
  EXPECT_TRUE(std::holds_alternative<YamlValue>(read_yaml(std::string(128, '[') + std::string(128, ']'))));
  EXPECT_TRUE(std::holds_alternative<YamlReadError>(read_yaml(std::string(129, '[') + std::string(129, ']'))));
}

}  // namespace
}  // namespace tessarin::parsing::config_extractors

namespace tessarin::parsing::config_extractors {
namespace {

TEST(YamlExtractor, RepeatedKeysOnOneLongLineStayLinear) {
  std::string text = "{";
  for (int i = 0; i < 3000; ++i) text += "a: 1, ";
  text += "b: 2}\n";
  auto r = extract_yaml_symbols(text);
  ASSERT_EQ(r.outcome, ConfigOutcome::Processed);
  // Duplicate keys are not merged: 3000 times a and one b make 3001 symbols.
  ASSERT_EQ(r.symbols.size(), 3001u);
  // None is a key at a line start, so each falls back to the whole window.
  EXPECT_EQ(r.symbols[1].byte_start, 0u);
  EXPECT_EQ(r.symbols[1].byte_end, text.size());
}

}  // namespace
}  // namespace tessarin::parsing::config_extractors

namespace tessarin::parsing::config_extractors {
namespace {

TEST(YamlReader, AliasBudgetCountsBytes) {
  // One long string aliased many times: few nodes, but far more text than the file.
  struct Case {
    std::size_t string_bytes, copies;
    bool accepted;
  };
  // The sizes follow from the text built below: 12 bytes around the string and 7 for each alias
  // line. With 50 copies the file has 10362 bytes, so the budget is 663168 and 500000 fits; with
  // 100 copies it has 10712, the budget is 685568 and 1000000 does not.
  std::vector<Case> cases = {
      {10000, 50, true},    // 500 KB from a 10 KB file: under 64 times
      {10000, 100, false},  // 1 MB from a 10.6 KB file: over
      {10, 20000, true},    // many small copies stay under both budgets
  };
  for (const auto& c : cases) {
    std::string text = "a: &a \"" + std::string(c.string_bytes, 'x') + "\"\nb:\n";
    for (std::size_t i = 0; i < c.copies; ++i) text += "  - *a\n";
    auto r = extract_yaml_symbols(text);
    EXPECT_EQ(r.outcome == ConfigOutcome::Processed, c.accepted) << c.string_bytes << " x " << c.copies;
    if (!c.accepted) {
      EXPECT_EQ(r.diagnostic.message, "alias expansion exceeds the repetition limit");
      EXPECT_TRUE(r.symbols.empty());
    }
  }
  EXPECT_EQ(yaml_alias_byte_budget(0), 0u);
  EXPECT_EQ(yaml_alias_byte_budget(1000), 64000u);
  // The budget is 64 times the input but at most 64 MiB. An input of 1 MiB lands exactly on that
  // cap, and 100 MiB stays there.
  EXPECT_EQ(yaml_alias_byte_budget(std::size_t{1} << 20), std::size_t{64} << 20);
  EXPECT_EQ(yaml_alias_byte_budget(std::size_t{100} << 20), std::size_t{64} << 20);
}

}  // namespace
}  // namespace tessarin::parsing::config_extractors

#include <random>

namespace tessarin::parsing::config_extractors {
namespace {

// The search that the key index replaces: every occurrence of the pattern,
// accepted where only blanks, or blanks, '-' and blanks, precede it on its line.
std::optional<YamlKeyIndex::Found> scan_for_key(std::string_view text, std::string_view pattern, std::size_t from,
                                                std::size_t end) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (from < end) {
    std::size_t occ = text.find(pattern, from);
    // A match must lie wholly before end. Later matches end further on still, so the search can
    // stop here.
    if (occ == std::string_view::npos || occ + pattern.size() > end) break;
    // The line start is looked up in the whole text, so characters before from still count.
    // Position 0 needs its own case: with a pattern such as "\n:" the rfind would hit the match's
    // own line break and put the line start after the match.
    std::size_t ls = text.rfind('\n', occ == 0 ? 0 : occ - 1);
    ls = (ls == std::string_view::npos || occ == 0) ? 0 : ls + 1;
    std::size_t i = ls;
    while (i < occ && blank(text[i])) ++i;
    if (i == occ) return YamlKeyIndex::Found{occ, false};
    // Just one dash is passed over, so in "- - a:" the key is not accepted. A blank after the dash
    // is not required.
    if (text[i] == '-') {
      ++i;
      while (i < occ && blank(text[i])) ++i;
      if (i == occ) return YamlKeyIndex::Found{occ, true};
    }
    from = occ + 1;
  }
  return std::nullopt;
}

TEST(YamlExtractor, KeyIndexAgreesWithAScan) {
  // The fixed seed makes the generator yield the same texts and windows on every run, so a
  // mismatch can be reproduced.
  std::mt19937 rng(11);
  // The line break is listed twice to make line starts, and with them accepted keys, more
  // frequent.
  const std::vector<std::string> pieces = {"a", "b", ":", "a:", "b:", " ", "  ", "\t", "-", "- ", "\n", "\n", "#",
                                           "{", ",", "\"", "a b:", "\r"};
  // Besides plain keys there are patterns that begin with a blank, a dash or a line break,
  // patterns holding two colons, and zz:, which the pieces can never form.
  const std::vector<std::string> patterns = {"a:", "b:", "a:b:", "a::", ":", " a:", "  a:", "\ta:", "-a:", "- a:",
                                             "a b:", "\n:", "\na:", "b:a:", "#:", "zz:"};
  std::size_t found = 0, checks = 0;
  for (int round = 0; round < 150; ++round) {
    std::string text;
    int n = 20 + static_cast<int>(rng() % 200);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    YamlKeyIndex index(text);
    for (const auto& p : patterns) {
      for (int w = 0; w < 12; ++w) {
        std::size_t from = rng() % (text.size() + 1);
        // The window may be empty, and its end may be one past the text's size, so both searches
        // must cope with an end beyond the text.
        std::size_t end = from + rng() % (text.size() + 2 - from);
        auto want = scan_for_key(text, p, from, end);
        auto got = index.find(p, from, end);
        ASSERT_EQ(got.has_value(), want.has_value()) << p << " in [" << from << "," << end << ") of\n" << text;
        if (want) {
          EXPECT_EQ(got->start, want->start) << p;
          EXPECT_EQ(got->sequence_item, want->sequence_item) << p;
          ++found;
        }
        ++checks;
      }
    }
  }
  // There are 150 * 16 * 12 = 28800 checks, so more than 1440 must find a key. Otherwise the two
  // searches could agree merely by finding nothing.
  EXPECT_GT(found, checks / 20);
}

TEST(YamlExtractor, ManyKeysOnOneFlowLine) {
  // No key stands at a line start; each falls back to its window without rescanning the line.
  std::string one = "m:\n  {";
  for (int i = 0; i < 20000; ++i) one += (i ? ", k" : "k") + std::to_string(i) + ": 1";
  one += "}\nk5: 2\n";
  auto r = extract_yaml_symbols(one);
  ASSERT_EQ(r.outcome, ConfigOutcome::Processed) << r.diagnostic.message;
  // The key m, its 20000 flow keys and the final k5 make 20002.
  ASSERT_EQ(r.symbols.size(), 20002u);
  EXPECT_EQ(r.symbols[0].name, "m");
  const SymbolRecord* k5 = find(r, "k5");
  ASSERT_TRUE(k5);
  EXPECT_EQ(text_of(one, *k5), "k5: 2\n");
  // 'm.k5' is searched inside 'm''s range, where no key stands at a line start.
  const SymbolRecord* mk5 = find(r, "m.k5");
  ASSERT_TRUE(mk5);
  // The window of a key that is not found ends where its parent's range ends, before the top-level
  // k5 line.
  EXPECT_EQ(mk5->byte_end, r.symbols[0].byte_end);
}

}  // namespace
}  // namespace tessarin::parsing::config_extractors
