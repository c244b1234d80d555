/*
 * Checks two line-based extractors, one that turns Markdown headings into nested sections and one
 * that turns KEY=value lines into flat variables. Tables of short texts fix which lines count and
 * how names are built, and longer checks fix byte and line ranges. Lines count from 0, but
 * line_end differs: a section's is the line after its last, a variable's is its last line. Text
 * that is not valid UTF-8 fails as a whole in both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsing/config_extractors/mod.h"
#include "marked_twin.h"

namespace tessarin::parsing::config_extractors {
namespace {

std::vector<std::string> names(const ConfigExtraction& r) {
  std::vector<std::string> out;
  for (const auto& s : r.symbols) out.push_back(s.name);
  return out;
}

TEST(MarkdownExtractor, HeadingPathsAndSections) {
  for (bool trailing_newline : {false, true}) {
    std::string text = "# A\n## B\n### C\n## D\n# A";
    if (trailing_newline) text += "\n";
    auto r = extract_markdown_symbols(text);
    ASSERT_EQ(r.outcome, ConfigOutcome::Processed);
    EXPECT_EQ(names(r), (std::vector<std::string>{"A", "A.B", "A.B.C", "A.D", "A#2"}));
    std::vector<std::uint32_t> depths;
    for (const auto& s : r.symbols) depths.push_back(s.depth);
    EXPECT_EQ(depths, (std::vector<std::uint32_t>{0, 1, 2, 1, 0}));
    EXPECT_EQ(r.symbols[1].byte_end, 15u);  // start of "## D"
    EXPECT_EQ(r.symbols[1].line_end, 3u);
    EXPECT_EQ(r.symbols[0].byte_end, 20u);  // start of the second "# A"
    EXPECT_EQ(r.symbols[0].line_end, 4u);
    EXPECT_EQ(r.symbols[4].byte_end, text.size());
    EXPECT_EQ(r.symbols[4].line_end, trailing_newline ? 6u : 5u);
    for (std::size_t i = 0; i < r.symbols.size(); ++i) {
      EXPECT_EQ(r.symbols[i].kind, SymbolKind::Section);
      EXPECT_EQ(r.symbols[i].sort_order, i);
      EXPECT_EQ(r.symbols[i].item_range, (ByteRange{r.symbols[i].byte_start, r.symbols[i].byte_end}));
    }
  }
}

// A heading right after a byte-order mark is a heading (cmark reads it so),
// and front matter after the mark is front matter: the same sections as
// without the mark, every byte offset three further on.
TEST(MarkdownExtractor, AByteOrderMarkMovesOnlyTheOffsets) {
  const std::vector<std::string> texts = {
      "# Title\n\ntext\n\n## Sub\n",
      "# Only",
      "---\ntitle: x\n---\n# Head\n",
      "```\n# not a heading\n```\n# After\n",
      "text first\n# Later\n",
  };
  for (const std::string& text : texts) {
    const std::string marked = "\xEF\xBB\xBF" + text;
    auto plain = extract_markdown_symbols(text);
    auto with_mark = extract_markdown_symbols(marked);
    ASSERT_EQ(with_mark.outcome, ConfigOutcome::Processed) << text;
    ASSERT_EQ(names(with_mark), names(plain)) << text;
    // Two empty results would agree without testing anything.
    ASSERT_FALSE(plain.symbols.empty()) << text;
    expect_marked_twin(text, plain, with_mark, [](const SymbolRecord&, const SymbolRecord& m) {
      EXPECT_EQ(m.item_range, (ByteRange{m.byte_start, m.byte_end}));
    });
  }
}

TEST(MarkdownExtractor, Cases) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // A skipped level leaves no gap, so C under A is A.C. A repeat is counted by whole path, and the
  // parent's own number is left out: Usage.Example#2, not Usage#2.Example. One space after the
  // marks is dropped and further ones kept, hence ' Title'. A fence closes on the same character,
  // at least as long and with nothing after it: three tildes do not close four, five do. Four
  // spaces before it, or a backtick later on its line, make it no fence.
  std::vector<Case> cases = {
      {"", {}},
      {"# A\n### C\n", {"A", "A.C"}},
      {"# A.b [x]\n", {"A~1b ~2x~3"}},
      {"#Title\n####### x\n#\n  # Indented\n#\tTab\n#  Title  \n", {" Title"}},
      {"# Usage\n## Example\n# Usage\n## Example\n", {"Usage", "Usage.Example", "Usage#2", "Usage.Example#2"}},
      {"---\ntitle: x\n---\n# Intro\n", {"Intro"}},
      {"---\n# Not front matter closed\n", {}},
      {"---\r\n# A\r\n---\r\n# B\r\n", {"A", "B"}},
      // Lines in fenced code are code, whatever they look like.
      {"```\n# in code\n```\n", {}},
      {"# A\n```sh\n# comment\n```\n## B\n", {"A", "A.B"}},
      {"~~~~\n# x\n~~~\n# still code\n~~~~~\n# C\n", {"C"}},
      {"```\n# x\n~~~\n``` not a close\n# code\n```\n# D\n", {"D"}},
      {"   ```\n# x\n   ```\r\n# E\r\n", {"E"}},
      {"    ```\n# F\n``x``\n# G\n```a`b\n# H\n", {"F", "G", "H"}},
      {"# I\n```\n# unclosed runs to the end\n", {"I"}},
  };
  for (const auto& c : cases) {
    auto r = extract_markdown_symbols(c.text);
    ASSERT_EQ(r.outcome, ConfigOutcome::Processed) << c.text;
    EXPECT_EQ(names(r), c.expected) << c.text;
  }
  auto r = extract_markdown_symbols("---\ntitle: x\n---\n# Intro\n");
  // The front matter takes 4 + 9 + 4 = 17 bytes and three lines, yet positions still count from
  // the start of the text.
  ASSERT_EQ(r.symbols.size(), 1u);
  EXPECT_EQ(r.symbols[0].line_start, 3u);
  EXPECT_EQ(r.symbols[0].byte_start, 17u);
  EXPECT_EQ(r.symbols[0].depth, 0u);
  r = extract_markdown_symbols("# A\r\n");
  EXPECT_EQ(names(r), (std::vector<std::string>{"A"}));
}

TEST(EnvExtractor, Cases) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // A '#' in the first column hides a line, but an indented one becomes part of the key, as does
  // 'export'. Repeated keys are both reported. In D the escaped quote does not close the value; C
  // never closes, so it keeps to its own line and E is still found.
  std::vector<Case> cases = {
      {"", {}},
      {"DB_HOST = localhost\n=x\n# X=1\nEMPTY=\nno equals\n", {"DB_HOST", "EMPTY"}},
      {"export API_URL=x\n  # a=b\nA=1\nA=2", {"export API_URL", "# a", "A", "A"}},
      // A quoted value may run over lines; the lines it holds are no keys.
      {"A=1\nCERT=\"x\ny=2\n\"\nB='p\nq=1'\nD=\"a\\\"\ne=1\"\nC=\"open\nE=1\n", {"A", "CERT", "B", "D", "C", "E"}},
  };
  for (const auto& c : cases) {
    auto r = extract_env_symbols(c.text);
    ASSERT_EQ(r.outcome, ConfigOutcome::Processed) << c.text;
    EXPECT_EQ(names(r), c.expected) << c.text;
  }
  std::string text = "X=1\r\n\r\nDB_HOST = localhost  \r\n";
  auto r = extract_env_symbols(text);
  ASSERT_EQ(r.symbols.size(), 2u);
  // The range leaves out the line break and trailing blanks, the '\r' included, but keeps the
  // blanks around '='.
  EXPECT_EQ(r.symbols[0].byte_end, 3u);
  EXPECT_EQ(r.symbols[1].byte_start, 7u);
  EXPECT_EQ(text.substr(r.symbols[1].byte_start, r.symbols[1].byte_end - r.symbols[1].byte_start), "DB_HOST = localhost");
  EXPECT_EQ(r.symbols[1].line_start, 2u);
  EXPECT_EQ(r.symbols[1].line_end, 2u);
  EXPECT_EQ(r.symbols[1].kind, SymbolKind::Variable);
  EXPECT_EQ(r.symbols[1].sort_order, 1u);
  text = "A=1\r\nCERT=\"x\r\ny=2\" # c\r\nB=2";
  r = extract_env_symbols(text);
  ASSERT_EQ(r.symbols.size(), 3u);
  // The range goes on past the closing quote to the end of that line, so the comment after the
  // value belongs to it.
  EXPECT_EQ(text.substr(r.symbols[1].byte_start, r.symbols[1].byte_end - r.symbols[1].byte_start), "CERT=\"x\r\ny=2\" # c");
  EXPECT_EQ(r.symbols[1].line_start, 1u);
  EXPECT_EQ(r.symbols[1].line_end, 2u);
  EXPECT_EQ(r.symbols[2].name, "B");
  EXPECT_EQ(r.symbols[2].line_start, 3u);
}

TEST(MarkdownAndEnv, InvalidUtf8) {
  // The bad byte is at index 5. The good first line gives no symbol either.
  std::string bad = "A=1\nB\x80=2\n";
  auto env = extract_env_symbols(bad);
  EXPECT_EQ(env.outcome, ConfigOutcome::Failed);
  EXPECT_TRUE(env.symbols.empty());
  EXPECT_EQ(env.diagnostic.source, "utf-8");
  EXPECT_EQ(env.diagnostic.message, "Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 5");
  EXPECT_FALSE(env.diagnostic.line.has_value());
  EXPECT_FALSE(env.diagnostic.fallback_used);
  // E2 opens a three-byte sequence and the text ends after two, so this is an incomplete sequence,
  // not an invalid one.
  EXPECT_EQ(extract_env_symbols("A=\xE2\x82").diagnostic.message, "Invalid UTF-8: incomplete utf-8 byte sequence from index 2");

  auto md = extract_markdown_symbols(bad);
  EXPECT_EQ(md.outcome, ConfigOutcome::Failed);
  EXPECT_TRUE(md.symbols.empty());
  EXPECT_EQ(md.diagnostic.source, "utf-8");
  EXPECT_EQ(md.diagnostic.message, "Invalid UTF-8");
}

}  // namespace
}  // namespace tessarin::parsing::config_extractors
