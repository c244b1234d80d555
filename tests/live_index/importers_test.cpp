#include "live_index/relations/importers.h"

#include <gtest/gtest.h>

#include <map>

#include "queries_support.h"

namespace tessarin::live_index {
namespace {

std::shared_ptr<const LiveIndex> importers_fixture(const std::string& language) {
  return testing::fixture_index(language, "importers");
}

// "path:line:name" of each hit, in the result's own order.
std::vector<std::string> places(const std::vector<ReferenceHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits)
    out.push_back(std::string(h.path) + ":" + std::to_string(h.reference->line_start + 1) + ":" + h.reference->name);
  return out;
}

TEST(FileStemOrPath, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"src/store/index.rs", "index"}, {"src/a.b.c", "a.b"}, {".env", ".env"},   {"Makefile", "Makefile"},
      {"src/dir/", "dir"},             {"a/..", "a/.."},     {"", ""},           {"x/.hidden.rs", ".hidden"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(file_stem_or_path(path), want) << path;
}

TEST(FindFileImporters, FixtureTables) {
  struct Case {
    std::string project, target;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // Type usage over the import; import alone; an unexported call keeps the
      // import; a qualified call without import; re-exports one and two deep
      // (three.rs is found, but not what reaches the target only through it).
      {"rust",
       "src/store/index.rs",
       {"src/a_type.rs:3:Index", "src/b_import.rs:1:Index", "src/c_private.rs:1:Index", "src/chain/one.rs:1:Index",
        "src/chain/three.rs:1:Index", "src/chain/two.rs:1:Index", "src/e_qualified.rs:2:open_index",
        "src/main.rs:6:Index", "src/store/mod.rs:2:Index", "src/user_two.rs:3:Index"}},
      {"rust", "src/chain/two.rs", {"src/chain/three.rs:1:Index", "src/user_three.rs:1:Index", "src/user_two.rs:1:Index"}},
      // A JavaScript importer of a TypeScript file; the unexported Tooltip is no hit.
      // A relative specifier names its file by path ("./Button.js" the .tsx
      // compiled to it): another folder's Button is no importer of this one.
      // A package's name ("ui-kit") is matched by the stem as before.
      {"ts",
       "src/ui/Button.tsx",
       {"src/app.js:3:Button", "src/kit.ts:3:Button", "src/ui/Panel.tsx:3:Button", "src/ui/esm.ts:3:Button"}},
      {"ts", "src/legacy/Button.tsx", {"src/kit.ts:3:Button", "src/legacy/use.ts:3:Button"}},
      {"py", "pkg/util.py", {"app.py:1:util", "app.py:2:util", "crlf.py:1:util", "pkg/__init__.py:1:util"}},
      // A target without symbols gives the matched imports.
      {"py", "pkg/__init__.py", {"app.py:1:pkg", "app.py:2:pkg", "crlf.py:1:pkg"}},
      // Same package without import; admitted through another class's import;
      // Kotlin is not under the package rule.
      {"java", "com/acme/Strings.java", {"com/acme/Same.java:4:Strings", "other/Admitted.java:6:Strings"}},
      // An import naming another package's class of the same name is that
      // class's importer alone.
      {"java", "org/text/Strings.java", {"app/UsesText.java:6:Strings"}},
      // No package: every Java file is looked at ("packageManager" declares none).
      {"java", "nopkg/Loose.java", {"nopkg/UsesLoose.java:4:Loose"}},
      {"cs", "Acme/Core/Thing.cs", {"App/Use.cs:5:Thing"}},
      {"go", "util/util.go", {"main.go:3:util"}},
      // A C header included by C++ and C files.
      {"cpp", "src/geo/shape.h", {"src/shape.cpp:3:Shape", "src/wrapper.h:3:Shape"}},
      {"cpp", "src/lone.cpp", {}},
      {"rust", "src/missing.rs", {}},
  };
  for (const auto& c : cases) {
    const auto index = importers_fixture(c.project);
    ASSERT_NE(index, nullptr) << c.project;
    const auto hits = find_file_importers(*index, c.target);
    EXPECT_EQ(places(hits), c.want) << c.project << " " << c.target;
    for (const auto& h : hits) EXPECT_EQ(h.path.data(), path_atom(*index, std::string(h.path)).data());
  }
}

TEST(FindFileImporters, LanguagesCompatible) {
  using parsing::LanguageId;
  EXPECT_TRUE(languages_compatible(LanguageId::C, LanguageId::Cpp));
  EXPECT_TRUE(languages_compatible(LanguageId::JavaScript, LanguageId::TypeScript));
  EXPECT_FALSE(languages_compatible(LanguageId::Python, LanguageId::TypeScript));
  EXPECT_FALSE(languages_compatible(LanguageId::Java, LanguageId::Kotlin));
}

TEST(FindReexportingFiles, RustOnly) {
  const auto index = importers_fixture("rust");
  ASSERT_NE(index, nullptr);
  auto got = find_reexporting_files(*index, "src/store/index.rs", "crate::store::index", parsing::LanguageId::Rust,
                                    "index");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string_view>{"src/chain/one.rs", "src/store/mod.rs"}));
  EXPECT_TRUE(find_reexporting_files(*index, "src/store/index.rs", "crate::store::index",
                                     parsing::LanguageId::Python, "index")
                  .empty());
}

// Hand-made records: the same byte range twice is returned once, ranges
// past the content and a file importing itself change nothing.
TEST(FindFileImporters, DuplicatesAndOddRecords) {
  LiveIndex index = new_empty_live_index();
  IndexedFile target;
  target.relative_path = "util.py";
  target.language = parsing::LanguageId::Python;
  target.content = "def load(): pass\n";
  target.symbols.push_back({.name = "load", .kind = parsing::SymbolKind::Function});
  target.references = {{.name = "util", .kind = parsing::ReferenceKind::Import}};
  IndexedFile user;
  user.relative_path = "app.py";
  user.language = parsing::LanguageId::Python;
  user.content = "import util\r\nload()\xff";
  parsing::ReferenceRecord import{.name = "util", .kind = parsing::ReferenceKind::Import, .byte_start = 7,
                                  .byte_end = 11};
  parsing::ReferenceRecord call{.name = "load", .qualified_name = "util.load", .kind = parsing::ReferenceKind::Call,
                                .byte_start = 13, .byte_end = 17, .line_start = 1};
  parsing::ReferenceRecord far{.name = "load", .qualified_name = "util.load", .kind = parsing::ReferenceKind::Call,
                               .byte_start = 900, .byte_end = 800, .line_start = 70};
  user.references = {import, call, call, far};
  add_file_derived_entries(index, "util.py", target);
  add_file_derived_entries(index, "app.py", user);
  EXPECT_EQ(places(find_file_importers(index, "util.py")), (std::vector<std::string>{"app.py:2:load", "app.py:71:load"}));

  const auto deps = collect_file_dependents(index, "util.py");
  ASSERT_EQ(deps.size(), 1u);
  EXPECT_EQ(deps[0].path, "app.py");
  EXPECT_EQ(deps[0].references, (std::vector<DependentReference>{{"load", "call", 2, "load()\xef\xbf\xbd"},
                                                                   {"load", "call", 71, ""}}));
  EXPECT_TRUE(collect_file_dependents(index, "nothing.py").empty());
}

TEST(CollectFileDependents, LinesOfEachImporter) {
  const auto index = importers_fixture("py");
  ASSERT_NE(index, nullptr);
  const auto deps = collect_file_dependents(*index, "pkg/util.py");
  std::vector<std::string> paths;
  for (const auto& d : deps) paths.push_back(d.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"app.py", "crlf.py", "pkg/__init__.py"}));
  EXPECT_EQ(deps[0].references, (std::vector<DependentReference>{{"util", "import", 1, "from pkg import util"},
                                                                   {"util", "import", 2, "from pkg.util import load"}}));
  // CR LF ends no line text with "\r".
  EXPECT_EQ(deps[1].references, (std::vector<DependentReference>{{"util", "import", 1, "import pkg.util"}}));

  const auto rust = importers_fixture("rust");
  ASSERT_NE(rust, nullptr);
  for (const auto& d : collect_file_dependents(*rust, "src/store/index.rs")) {
    for (const auto& r : d.references) {
      if (d.path == "src/a_type.rs") EXPECT_EQ(r, (DependentReference{"Index", "type_usage", 3, "fn size_of(i: Index) -> usize {"}));
      if (d.path == "src/user_two.rs") EXPECT_EQ(r.line_text, "fn keep(i: Index) {}");
    }
  }
}

// A name imported from a module that imported it (`from seqs.other import
// peek`, a package doing the same, an alias) is the target's: those files
// depend on it, as python binds them, and list the uses of the name they
// bound, else its import. alone.py defines its own peek.
TEST(CollectFileDependents, PythonNamesBoundAnew) {
  const auto index = testing::fixture_index("python_rebound", "relations");
  ASSERT_NE(index, nullptr);
  std::vector<std::string> got;
  for (const auto& d : collect_file_dependents(*index, "seqs/impl.py")) {
    for (const auto& r : d.references) got.push_back(d.path + ":" + std::to_string(r.line) + ":" + r.name + ":" + r.kind);
  }
  // `seqs.other.peek(…)` after `import seqs.other`, and `o.peek(…)` after
  // `from seqs import other as o`, call impl's peek through the module that
  // binds it; use6.py imports that module and calls nothing of impl's.
  EXPECT_EQ(got, (std::vector<std::string>{"app/use1.py:3:peek:call", "app/use2.py:3:peek:call",
                                           "app/use3.py:3:peek:call", "app/use4.py:3:peek:call",
                                           "app/use5.py:3:rest:call", "seqs/other.py:1:impl:import",
                                           "seqs/other.py:2:impl:import", "seqs/sub/__init__.py:1:peek:import"}));
  // The module's own dependents are unchanged by the names it passes on.
  std::vector<std::string> other;
  for (const auto& d : collect_file_dependents(*index, "seqs/other.py")) other.push_back(d.path);
  EXPECT_EQ(other, (std::vector<std::string>{"app/use1.py", "app/use2.py", "app/use3.py", "app/use5.py",
                                             "app/use6.py", "seqs/sub/__init__.py"}));
}

}  // namespace
}  // namespace tessarin::live_index
