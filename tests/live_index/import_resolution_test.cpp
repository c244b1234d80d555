// Imports that name files by path (C and C++ includes, Python modules) over
// small fixture trees. Expected lists are what a compiler or interpreter
// would resolve, checked by hand against `git grep -n '#include'`,
// `git grep -n import` and `git grep -n -w <name>` on each tree.
#include "live_index/relations/import_resolution.h"

#include <gtest/gtest.h>

#include "live_index/relations/importers.h"
#include "queries_support.h"

namespace tessarin::live_index {
namespace {

std::shared_ptr<const LiveIndex> relations_fixture(const std::string& name) {
  return testing::fixture_index(name, "relations");
}

std::vector<std::string> dependent_paths(const LiveIndex& index, const std::string& path) {
  std::vector<std::string> out;
  for (const FileDependent& d : collect_file_dependents(index, path)) out.push_back(d.path);
  return out;
}

TEST(ImportResolution, DependentsTable) {
  struct Case {
    std::string project, target;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // "../include/util/strbuf.h" next to the file; "util/strbuf.h" under the
      // include folder; the vendored header of the same name is another file.
      {"c", "include/util/strbuf.h", {"src/core/core.h", "src/strbuf.c"}},
      {"c", "vendor/lib/strbuf.h", {"vendor/lib/strbuf.c", "vendor/lib/use.c"}},
      {"c", "src/core/core.h", {"src/core/core.c", "src/local.c", "src/main.c", "src/tool/tool.c"}},
      // A source file's users include the header of its stem that it includes.
      {"c", "src/strbuf.c", {"src/core/core.h"}},
      {"c", "vendor/lib/strbuf.c", {"vendor/lib/use.c"}},
      // C++ sources include headers read as C++ and as C alike.
      {"cpp", "lib/shapes.h", {"src/main.cpp"}},
      {"cpp", "lib/point.h", {"src/main.cpp"}},
      // Relative imports, one and two levels; `import *`; an aliased name;
      // the absolute import of the project's package from outside it.
      {"python", "app/utils.py", {"app/api/handlers.py", "app/views.py", "app/wild.py", "scripts/run.py"}},
      {"python", "app/models.py", {"app/__init__.py", "app/api/handlers.py", "app/views.py", "scripts/run.py"}},
      // urllib3.exceptions is not the project's exceptions module.
      {"python", "app/exceptions.py", {"app/views.py"}},
      {"python", "app/__init__.py", {"scripts/run.py"}},
  };
  for (const auto& c : cases) {
    const auto index = relations_fixture(c.project);
    ASSERT_NE(index, nullptr) << c.project;
    EXPECT_EQ(dependent_paths(*index, c.target), c.want) << c.project << " " << c.target;
  }
}

TEST(ImportResolution, EachImportNamesOneFile) {
  const auto index = relations_fixture("c");
  ASSERT_NE(index, nullptr);
  struct Case {
    std::string from;
    std::vector<std::string> want;  // per include, in order; "" when not in the project
  };
  const std::vector<Case> cases = {
      {"src/main.c", {"", "src/core/core.h"}},
      {"src/core/core.h", {"include/util/strbuf.h"}},
      {"vendor/lib/use.c", {"vendor/lib/strbuf.h"}},
      {"src/tool/tool.c", {"src/core/core.h"}},
  };
  for (const auto& c : cases) {
    const IndexedFile* f = index->file(c.from);
    ASSERT_NE(f, nullptr) << c.from;
    std::vector<std::string> got;
    for (const auto& r : f->references) {
      if (r.kind == parsing::ReferenceKind::Import) got.emplace_back(resolve_import(*index, c.from, f->language, r));
    }
    EXPECT_EQ(got, c.want) << c.from;
  }
  EXPECT_EQ(included_files(*index, "src/main.c"),
            (std::vector<std::string_view>{"src/core/core.h", "include/util/strbuf.h"}));
}

TEST(ImportResolution, CallersOfACFunctionTable) {
  struct Case {
    std::string project, path, name;
    std::vector<std::string> want;
  };
  // `git grep -n -w sb_append` call lines, less the files that cannot see
  // src/strbuf.c's definition: one with its own static definition, one that
  // neither includes a header declaring it nor declares it, and the vendored
  // library with its own header.
  const std::vector<Case> cases = {
      {"c",
       "src/strbuf.c",
       "sb_append",
       {"src/core/core.c:4", "src/core/core.c:5", "src/extern_decl.c:7", "src/main.c:7", "src/strbuf.c:10",
        "src/tool/tool.c:4"}},
      {"c", "src/core/core.c", "core_run", {"src/main.c:6"}},
      {"c", "src/local.c", "sb_append", {"src/local.c:8"}},
  };
  for (const auto& c : cases) {
    const auto index = relations_fixture(c.project);
    ASSERT_NE(index, nullptr);
    const IndexedFile* f = index->file(c.path);
    ASSERT_NE(f, nullptr) << c.path;
    const parsing::SymbolRecord* def = nullptr;
    for (const auto& s : f->symbols) {
      if (s.name == c.name && s.kind == parsing::SymbolKind::Function) def = &s;
    }
    ASSERT_NE(def, nullptr) << c.name;
    const auto hits = collect_definition_references(*index, c.path, *f, *def, parsing::ReferenceKind::Call);
    EXPECT_EQ(testing::hit_places(hits), c.want) << c.path << " " << c.name;
  }
}

TEST(ImportResolution, HeaderDialectTable) {
  const auto index = relations_fixture("cpp");
  ASSERT_NE(index, nullptr);
  struct Case {
    std::string path;
    parsing::LanguageId language;
    std::vector<std::string> names;  // some of its symbols
  };
  const std::vector<Case> cases = {
      {"lib/shapes.h", parsing::LanguageId::Cpp, {"geo", "Circle", "twice"}},
      {"lib/counter.h", parsing::LanguageId::Cpp, {"Counter", "bump", "value"}},
      {"lib/registry.h", parsing::LanguageId::Cpp, {"Registry", "lookup"}},
      // "class" in a comment does not make a clean C header C++.
      {"lib/point.h", parsing::LanguageId::C, {"point"}},
  };
  for (const auto& c : cases) {
    const IndexedFile* f = index->file(c.path);
    ASSERT_NE(f, nullptr) << c.path;
    EXPECT_EQ(f->language, c.language) << c.path;
    for (const std::string& name : c.names) {
      EXPECT_TRUE(std::any_of(f->symbols.begin(), f->symbols.end(), [&](const auto& s) { return s.name == name; }))
          << c.path << " lacks " << name;
    }
  }
}

}  // namespace
}  // namespace tessarin::live_index
