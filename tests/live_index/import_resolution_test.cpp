// Imports that name files by path (C and C++ includes, Python modules) over
// small fixture trees. Expected lists are what a compiler or interpreter
// would resolve, checked by hand against `git grep -n '#include'`,
// `git grep -n import` and `git grep -n -w <name>` on each tree.
#include "live_index/relations/import_resolution.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "live_index/relations/build_include_dirs.h"
#include "live_index/relations/context_bundle.h"
#include "live_index/relations/importers.h"
#include "live_index/relations/reference_groups.h"
#include "live_index/relations/rust_crates.h"
#include "queries_support.h"
#include "support/support.h"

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
      // tools/sysconfig.py's `from sysconfig import …` is the top-level
      // module, never the file itself, and so is tools/dir_util.py's `import
      // sysconfig` beside it in the package, or the data folder below it; a
      // script's folder (no __init__.py) is where its own absolute imports
      // start.
      {"python_selfname", "sysconfig.py", {"tools/dir_util.py", "tools/sysconfig.py"}},
      {"python_selfname", "tools/sysconfig.py", {}},
      {"python_selfname", "scripts/sysconfig.py", {"scripts/show.py"}},
      {"python_selfname", "tools/data/sysconfig.py", {"tools/data/run.py"}},
  };
  for (const auto& c : cases) {
    const auto index = relations_fixture(c.project);
    ASSERT_NE(index, nullptr) << c.project;
    EXPECT_EQ(dependent_paths(*index, c.target), c.want) << c.project << " " << c.target;
  }
}

// Angle includes: a standard header is the compiler's, however many copies
// the tree vendors; any other resolves only under a folder that the
// project's quoted includes use as an include root (deps/hiredis through
// "hiredis.h" from src/, deps/jemalloc/include through "jemalloc/jemalloc.h")
// or its build files name (src/Makefile's -I../deps/linenoise, CMake's
// include_directories and target_include_directories in tools/cli,
// compile_commands.json's -I../third/include); never the including file's
// own folder unless a build file names it.
TEST(ImportResolution, AngleIncludesTable) {
  const auto index = relations_fixture("c_system");
  ASSERT_NE(index, nullptr);
  struct Case {
    std::string target;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"vendor/compat/C99/stdint.h", {}},
      {"vendor/compat/stdbool.h", {}},
      {"vendor/compat/sys/types.h", {}},
      {"other/unrooted/widget.h", {}},
      {"deps/hiredis/hiredis.h", {"src/main.c", "src/server.h"}},
      {"deps/jemalloc/include/jemalloc/jemalloc.h", {"deps/jemalloc/src/jemalloc.c", "src/main.c"}},
      {"deps/linenoise/linenoise.h", {"src/main.c"}},
      {"tools/cli/include/cli_opts.h", {"tools/cli/main.c"}},
      {"tools/shared/shared_util.h", {"tools/cli/main.c"}},
      {"third/include/third.h", {"app/app.c"}},
      // tests/modules' quoted "server.h" and its Makefile's -I../../src make
      // src a root, for them: src/cli.c's <sds.h> is hiredis's, as the
      // compiler finds it, not the one beside it.
      {"deps/hiredis/sds.h", {"src/cli.c"}},
      {"src/sds.h", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dependent_paths(*index, c.target), c.want) << c.target;
}

// What one build file names as include folders, relative to the top: what
// lies outside the project or behind an unknown variable is no folder here.
TEST(ImportResolution, BuildFileIncludeDirsTable) {
  struct Case {
    std::string kind, text, dir;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"make", "FINAL_CFLAGS+= -I../deps/hiredis -I../deps/lua/src -I$(OPENSSL_PREFIX)/include", "src",
       {"deps/hiredis", "deps/lua/src"}},
      {"make", "CFLAGS = -I /work/p/include -I/usr/local/include # -Icommented\n\t$(CC) -I. -c $<", "src/modules",
       {"include", "src/modules"}},
      {"make", "REDIS_CFLAGS=\"-I/usr/local/include\" -iquote ../../.. -isystem../vendor", "src", {"vendor"}},
      {"cmake", "TARGET_INCLUDE_DIRECTORIES(hiredis PUBLIC $<INSTALL_INTERFACE:include> "
                "$<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>)", "deps/hiredis", {"deps/hiredis"}},
      {"cmake", "include_directories(SYSTEM BEFORE \"${PROJECT_SOURCE_DIR}/api\" ${GLIB2_INCLUDE_DIRS} inc)", "lib",
       {"api", "lib/inc"}},
      {"compile_commands",
       R"([{"directory": "/work/p/build", "arguments": ["cc", "-I../inc", "-I", "gen", "-c", "a.c"]},
           {"directory": "/elsewhere", "command": "cc -Ix -c b.c"}, {"command": "cc -I src/x"}, 7])",
       "", {"build/gen", "inc", "src/x"}},
      {"compile_commands", "not json", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(include_dirs_of_build_file(c.kind, c.text, c.dir, "/work/p"), c.want) << c.text;
}

// A Rust workspace of three crates (it builds with cargo): `app` depends on
// `ws-core`, `other` on nothing. A file's dependents are the files whose
// uses, written paths or `mod` lead to it: `std::os` is not `doc/os.rs`,
// other's `crate::time` is not core's, `ws_core::sleep` reaches
// sleep_impl.rs through two re-exports, a use list inside a macro body
// re-exports each of its items, a path in code resolves like a use (from
// another crate, through a name a use binds or renames, through a glob),
// and `use super::now` inside `mod tests` names its own file, not lib.rs.
TEST(ImportResolution, RustWorkspaceDependentsTable) {
  const auto index = relations_fixture("rust_ws");
  ASSERT_NE(index, nullptr);
  struct Case {
    std::string target;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"core/src/doc/os.rs", {"app/src/jobs.rs", "core/src/doc/mod.rs", "core/src/user.rs"}},
      {"core/src/time/mod.rs",
       {"app/benches/copy.rs", "app/src/jobs.rs", "app/src/main.rs", "core/src/lib.rs", "core/src/user.rs"}},
      {"core/src/time/sleep_impl.rs", {"app/src/main.rs", "core/src/lib.rs", "core/src/time/mod.rs", "core/src/user.rs"}},
      {"core/src/runtime/handle.rs", {"app/benches/copy.rs", "app/src/jobs.rs", "app/src/main.rs", "core/src/runtime/mod.rs"}},
      {"core/src/runtime/trace.rs", {"app/src/jobs.rs", "core/src/runtime/mod.rs"}},
      {"core/src/runtime/mod.rs", {"app/benches/copy.rs", "app/src/jobs.rs", "app/src/main.rs", "core/src/lib.rs"}},
      {"core/src/lib.rs", {"app/benches/copy.rs", "app/src/main.rs"}},
      // A constant through its path in code, in a macro's arguments, in a
      // macro_rules body by $crate, and through a glob use of its module.
      {"core/src/limits.rs",
       {"app/benches/copy.rs", "core/src/lib.rs", "core/src/macros.rs", "core/src/time/sleep_impl.rs",
        "core/src/user.rs"}},
      // Modules loaded by #[path] and #[cfg_attr(..., path)], and their users.
      {"core/src/sys/posix.rs", {"app/src/jobs.rs", "core/src/sys/mod.rs"}},
      {"core/src/sys/clock_any.rs", {"core/src/sys/mod.rs", "core/src/user.rs"}},
      // Its private constant from a child module counts too.
      {"core/src/sys/mod.rs", {"app/src/jobs.rs", "core/src/lib.rs", "core/src/sys/raw/fd.rs", "core/src/user.rs"}},
      // A type through an inline module's re-export.
      {"core/src/sys/raw/fd.rs", {"app/src/jobs.rs", "core/src/sys/mod.rs"}},
      // A trait's method through the trait's path; a module named as one of
      // its private functions.
      {"core/src/codec.rs", {"app/src/jobs.rs", "core/src/lib.rs", "core/src/user.rs"}},
      // An attribute's path; a test root's inline module declaring a file.
      {"core/src/attrs.rs", {"app/src/marked.rs", "core/src/lib.rs"}},
      {"app/tests/support/seeds.rs", {"app/tests/flow.rs"}},
      {"other/src/time.rs", {"other/src/lib.rs"}},
      {"other/src/os.rs", {"other/src/lib.rs"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dependent_paths(*index, c.target), c.want) << c.target;

  // The crates as cargo reads them: no dependent lies in a crate that does
  // not depend on the target's.
  if (::access("/root/.cargo/bin/cargo", X_OK) != 0 && ::access("/usr/bin/cargo", X_OK) != 0) return;
  testkit::TempDir tmp;
  const auto src = testkit::fixtures_dir() / "relations" / "rust_ws";
  std::filesystem::copy(src, tmp.path() / "ws", std::filesystem::copy_options::recursive);
  testkit::ProcessOptions opts;
  opts.args = {"metadata", "--format-version", "1", "--offline", "--no-deps"};
  opts.cwd = tmp.path() / "ws";
  opts.timeout_ms = 60000;
  const std::string cargo =
      ::access("/root/.cargo/bin/cargo", X_OK) == 0 ? "/root/.cargo/bin/cargo" : "/usr/bin/cargo";
  const auto r = testkit::run_process(cargo, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto meta = nlohmann::json::parse(r.out);
  // Every path the cases rest on is one the compiler resolves.
  testkit::ProcessOptions check = opts;
  check.args = {"check", "--offline", "--all-targets", "--quiet"};
  check.timeout_ms = 300000;
  check.env = {{"CARGO_TARGET_DIR", (tmp.path() / "target").string()}};
  const auto checked = testkit::run_process(cargo, check);
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  std::map<std::string, std::vector<std::string>> deps;  // manifest folder -> its dependencies' folders
  std::map<std::string, std::string> folder_of;          // package name -> folder
  const std::string root = (tmp.path() / "ws").string() + "/";
  for (const auto& p : meta["packages"]) {
    std::string dir = p["manifest_path"].get<std::string>().substr(root.size());
    dir.resize(dir.size() - std::string("Cargo.toml").size());
    folder_of[p["name"]] = dir;
  }
  for (const auto& p : meta["packages"]) {
    auto& d = deps[folder_of[p["name"]]];
    for (const auto& dep : p["dependencies"]) d.push_back(folder_of[dep["name"]]);
  }
  auto crate_folder = [&](const std::string& path) {
    for (const auto& [dir, _] : deps) {
      if (path.starts_with(dir)) return dir;
    }
    return std::string();
  };
  for (const auto& c : cases) {
    const std::string target_crate = crate_folder(c.target);
    const auto crate = rust_crate_of(*index, c.target);
    ASSERT_TRUE(crate.has_value()) << c.target;
    EXPECT_EQ(crate->manifest, target_crate + "Cargo.toml");
    for (const std::string& d : dependent_paths(*index, c.target)) {
      const std::string from = crate_folder(d);
      const auto& of = deps[from];
      EXPECT_TRUE(from == target_crate || std::find(of.begin(), of.end(), target_crate) != of.end())
          << d << " depends on " << c.target;
    }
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

// Aliased Python imports bind the module or name they alias (as Python's
// ast reads each file's imports): `import pkg.util as u` and
// `from pkg import util as u2` import pkg/util.py, and their `u.helper()`
// and `u2.helper()` call its helper; `other.helper()` calls another one.
TEST(ImportResolution, PythonAliasedImportsTable) {
  const auto index = relations_fixture("python_alias");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(dependent_paths(*index, "pkg/util.py"), (std::vector<std::string>{"a.py", "b.py", "c.py", "e.py"}));
  EXPECT_EQ(dependent_paths(*index, "pkg/other.py"), (std::vector<std::string>{"d.py"}));
  struct Case {
    std::string path;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"pkg/util.py", {"a.py:3", "b.py:3", "c.py:3", "e.py:3"}},
      {"pkg/other.py", {"d.py:3"}},
  };
  for (const auto& c : cases) {
    const IndexedFile* f = index->file(c.path);
    ASSERT_NE(f, nullptr) << c.path;
    const parsing::SymbolRecord* def = nullptr;
    for (const auto& s : f->symbols) {
      if (s.name == "helper") def = &s;
    }
    ASSERT_NE(def, nullptr) << c.path;
    const auto hits = collect_definition_references(*index, c.path, *f, *def, parsing::ReferenceKind::Call);
    EXPECT_EQ(testing::hit_places(hits), c.want) << c.path;
  }
}

// The types a C function uses are the ones its file includes (as `gcc -H`
// shows for src/dict.c), not a vendored header's of the same names; without
// an include, the folder's own.
TEST(ImportResolution, TypeDependenciesFollowIncludesTable) {
  const auto index = relations_fixture("c_types");
  ASSERT_NE(index, nullptr);
  struct Case {
    std::string path, name;
    std::vector<std::string> want;  // name:path of each direct type
  };
  const std::vector<Case> cases = {
      {"src/dict.c", "dictFind", {"dict:src/dict.h", "dictEntry:src/dict.h"}},
      {"src/size.c", "dictSize", {"dict:src/dict.h"}},
  };
  for (const auto& c : cases) {
    const auto outcome = build_context_bundle(*index, c.path, c.name, std::nullopt, std::nullopt);
    const auto* bundle = std::get_if<ContextBundle>(&outcome);
    ASSERT_NE(bundle, nullptr) << c.path;
    std::vector<std::string> got;
    for (const auto& d : bundle->dependencies) {
      if (d.depth == 0) got.push_back(d.name + ":" + d.path);
    }
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.path;
  }
}

// A name that is a builtin type (Python's `set`) hides its uses, except a
// call on the object itself of a method its file defines; the rest are
// counted (the two `set(...)` builtins of `git grep -n -w set`).
TEST(ImportResolution, BuiltinNamesKeepOwnMethodCalls) {
  const auto index = relations_fixture("python_builtin");
  ASSERT_NE(index, nullptr);
  const GroupedReferences g = find_name_references(*index, "set", std::nullopt, 100);
  std::vector<std::string> got;
  for (const auto& group : g.groups) {
    for (const auto& hit : group.hits) {
      for (const auto& l : hit) {
        if (l.is_match) got.push_back(group.path + ":" + std::to_string(l.line));
      }
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"box.js:3", "cookies.py:6"}));
  EXPECT_EQ(g.builtin_filtered, 2u);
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
