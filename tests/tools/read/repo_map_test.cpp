// The compact repository map over hand-made index versions: totals and
// languages, directory keys, key types and the 4000-byte budget.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "live_index/version/shared_index.h"
#include "support/hand_index.h"
#include "tools/read/repo_map.h"

namespace tessarin::tools::handlers {
namespace {

using parsing::LanguageId;
using parsing::SymbolKind;

using File = testkit::HandFile;

// Turns hand-made files into the finished map text, so each test states only its files and the
// text it expects. The map comes back as a variant: the expectation records a wrong alternative,
// and std::get then throws, which ends the test instead of comparing an empty string.
std::string map_of(const std::vector<File>& files) {
  SidecarState state;
  state.index = live_index::new_shared_index(testkit::hand_index(files));
  auto out = build_repo_map(state);
  EXPECT_TRUE(std::holds_alternative<std::string>(out));
  return std::get<std::string>(out);
}

TEST(RepoMap, TotalsLanguagesAndDirectories) {
  // With no files the head line still ends in a line feed, but no blank line or directory block
  // follows it.
  EXPECT_EQ(map_of({}), "Index: 0 files, 0 symbols  []\n");
  EXPECT_EQ(map_of({{"README.md", LanguageId::Markdown, {{"Intro", SymbolKind::Section}}},
                    {"config.toml", LanguageId::Toml, {{"name", SymbolKind::Key}}}}),
            "Index: 2 files, 2 symbols  [Markdown: 1, Toml: 1]\n\n"
            "  (root)                                 2 files       2 symbols");
  // Languages by variant name, sorted as text; keys of at most two folders;
  // paths with ":" or a leading "/" count only in the totals.
  std::string m = map_of({
      {"a.c", LanguageId::C},
      {"src/b.c", LanguageId::C},
      {"src/proto/deep/c.c", LanguageId::C, {{"f"}, {"g"}}},
      {"x//y.cpp", LanguageId::Cpp},
      {"p//q/r.c", LanguageId::C},
      {"p/q/s.c", LanguageId::C},
      {"a/b/c/d.cpp", LanguageId::Cpp, {{"h"}}},
      {"cs/e.cs", LanguageId::CSharp},
      {"C:/win.rs", LanguageId::Rust, {{"w"}}},
      {"/abs.rs", LanguageId::Rust},
      {"folder_named_with_forty_characters_long/x.rs", LanguageId::Rust},
  });
  // The two odd paths explain why the sums differ. The head counts 11 files and 4 symbols, yet the
  // languages and the directory rows each add up to 9 files, and the rows hold 3 symbols, because
  // the symbol in C:/win.rs shows only in the head. CSharp comes before Cpp since "S" sorts before
  // "p" as a byte. A doubled slash makes no folder of its own, so p//q/r.c and p/q/s.c share the
  // row p/q. A key wider than its column is printed whole and pushes its counts to the right.
  EXPECT_EQ(m,
            "Index: 11 files, 4 symbols  [C: 5, CSharp: 1, Cpp: 2, Rust: 1]\n\n"
            "  (root)                                 1 files       0 symbols\n"
            "  a/b                                    1 files       1 symbols\n"
            "  cs                                     1 files       0 symbols\n"
            "  folder_named_with_forty_characters_long    1 files       0 symbols\n"
            "  p/q                                    2 files       0 symbols\n"
            "  src                                    1 files       0 symbols\n"
            "  src/proto                              1 files       2 symbols\n"
            "  x                                      1 files       0 symbols");
}

TEST(RepoMap, KeyTypes) {
  // Each file here tries one rule. Inner differs from Config only by the 1 in its third field and
  // is left out. A docs folder below another folder drops its types, while docs at the root keeps
  // Top. The vendor rule ignores case and also takes in myvendor.
  std::string m = map_of({{"src/lib.rs",
                           LanguageId::Rust,
                           {{"Mode", SymbolKind::Enum},
                            {"Config", SymbolKind::Struct},
                            {"Inner", SymbolKind::Struct, 1},
                            {"load", SymbolKind::Function},
                            {"Alias", SymbolKind::Type}}},
                          {"src/docs/x.rs", LanguageId::Rust, {{"DocType", SymbolKind::Struct}}},
                          {"docs/x.rs", LanguageId::Rust, {{"Top", SymbolKind::Trait}}},
                          {"myvendor/x.rs", LanguageId::Rust, {{"V1", SymbolKind::Class}}},
                          {"Vendor/X.rs", LanguageId::Rust, {{"V2", SymbolKind::Class}}},
                          {"notes/API.MD", LanguageId::Markdown, {{"Api", SymbolKind::Interface}}}});
  // The order is by path and then by name, so docs/x.rs comes first and Config precedes Mode
  // although the file lists Mode first.
  EXPECT_NE(m.find("\n\nKey types:\n  trait Top  (docs/x.rs)\n  struct Config  (src/lib.rs)\n  enum Mode  (src/lib.rs)"),
            std::string::npos)
      << m;
  EXPECT_TRUE(m.ends_with("  enum Mode  (src/lib.rs)")) << m;
  for (const char* absent : {"Inner", "DocType", "V1", "V2", "Api", "Alias", "load"})
    EXPECT_EQ(m.find(absent), std::string::npos) << absent;

  // Equal paths and names keep the file's order.
  m = map_of({{"z.rs", LanguageId::Rust, {{"Same", SymbolKind::Enum}, {"Same", SymbolKind::Struct}, {"Abc", SymbolKind::Trait}}},
              {"b.rs", LanguageId::Rust, {{"Same", SymbolKind::Struct}}}});
  // Abc moves ahead of both Same entries by name, while the enum and the struct called Same tie
  // and stay as the file gave them. A sort that does not keep the order of equal entries could
  // swap those two.
  EXPECT_TRUE(m.ends_with("Key types:\n  struct Same  (b.rs)\n  trait Abc  (z.rs)\n  enum Same  (z.rs)\n  struct Same  (z.rs)"))
      << m;

  // 14 types list no "  ..."; 15 and 40 list the first 15 by path and name, then "  ...".
  for (int n : {14, 15, 40}) {
    std::vector<File> files;
    // The two-digit names make text order equal number order, so t/13.rs is the 14th entry and
    // t/14.rs the 15th.
    for (int i = 0; i < n; ++i) files.push_back({fmt::format("t/{:02}.rs", i), LanguageId::Rust, {{"T", SymbolKind::Struct}}});
    std::string out = map_of(files);
    std::size_t at = out.find("Key types:\n");
    ASSERT_NE(at, std::string::npos);
    std::string tail = out.substr(at);
    // The last line has no line feed. For 14 types that gives one after the heading and 13 between
    // entries, 14 in all; for 15 or 40 it gives 1 + 14 + 1 before the dots, 16 in all.
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), std::min(n, 15) + (n >= 15 ? 1 : 0)) << n;
    EXPECT_EQ(tail.ends_with("\n  ..."), n >= 15) << n;
    EXPECT_NE(tail.find("  struct T  (t/13.rs)"), std::string::npos) << n;
    EXPECT_EQ(tail.find("t/14.rs") != std::string::npos, n >= 15) << n;
    EXPECT_EQ(tail.find("t/15.rs"), std::string::npos) << n;
  }
}

TEST(RepoMap, CutWithinBudget) {
  std::vector<File> files;
  // The files carry no symbols, so no key types follow and every line cut is a directory line,
  // which keeps the count below simple.
  for (int i = 0; i < 150; ++i) files.push_back({fmt::format("dir{:03}/sub/x.rs", i), LanguageId::Rust});
  std::string m = map_of(files);
  // 2 head lines, then 150 directory lines of 64 bytes and a line feed each:
  // what fits in 4000 bytes stays.
  const std::size_t kept_dirs = (4000 - std::string("Index: 150 files, 0 symbols  [Rust: 150]\n\n").size()) / 65;
  // The head takes 42 bytes, so (4000 - 42) / 65 gives 60 kept directories and the notice reports
  // 90 lines not shown.
  EXPECT_TRUE(m.ends_with(fmt::format("\n[truncated] Truncated at ~1000 tokens. {} additional output line(s) not shown.",
                                      150 - kept_dirs)))
      << m.substr(m.size() - 200);
  // The budget covers the text before the notice, not the notice itself, so only the place where
  // the notice starts is checked.
  EXPECT_LE(m.find("\n[truncated]"), 4000u);
  EXPECT_NE(m.find(fmt::format("  dir{:03}/sub", kept_dirs - 1)), std::string::npos);
  // Numbering starts at 0: dir059 is the last directory kept and dir060 the first one cut.
  EXPECT_EQ(m.find(fmt::format("  dir{:03}/sub", kept_dirs)), std::string::npos);
}

}  // namespace
}  // namespace tessarin::tools::handlers
