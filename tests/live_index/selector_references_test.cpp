// Selector references (a definition named by its file) keep every call the
// name finds that resolves to that definition, and count the same-name
// calls they cannot place. Expected places are `git grep -n -w <name>`
// lines on each fixture, less those the compiler or interpreter binds to
// another definition (cargo test, gcc -c and python -c "import …" accept
// the trees; python also tells which definition each module's name is).
#include <gtest/gtest.h>

#include "live_index/version/disambiguation.h"
#include "queries_support.h"

namespace tessarin::live_index {
namespace {

TEST(SelectorReferences, ResolvedCallsTable) {
  struct Case {
    std::string project, path, name;
    std::vector<std::string> want;
    std::uint64_t ambiguous = 0;
  };
  const std::vector<Case> cases = {
      // A re-export (`pub use self::remove_dir::remove_dir`), a test reaching
      // it through `use rt::fs;` then `fs::remove_dir`, and the crate's full
      // path inside a macro; std::fs::remove_dir and other::remove_dir are
      // other functions.
      {"rust_selector", "src/fs/remove_dir.rs", "remove_dir", {"src/fs/mod.rs:2", "tests/fs_dir.rs:5", "tests/fs_dir.rs:6"}},
      {"rust_selector", "src/other.rs", "remove_dir", {"src/other.rs:4", "tests/fs_dir.rs:7"}},
      // `super::clean()` from the file's inline tests module; a method
      // through its type's re-exported path.
      {"rust_selector", "src/other.rs", "clean", {"src/other.rs:11"}},
      {"rust_selector", "src/fs/file.rs", "try_clone", {"tests/fs_dir.rs:8"}},
      // An inherent method is called through its own type, an import alias
      // of it or its full path; `String::new`, `Vec::new` and the other
      // type's `RegexBuilder::new` in the importing files are other methods.
      {"rust_methods", "src/re/builder.rs", "new", {"src/re/mod.rs:11", "tests/api.rs:6", "tests/api.rs:7"}},
      {"rust_methods", "src/re/mod.rs", "new", {"tests/api.rs:8"}},
      // A Go function is called bare inside its package (and after a dot
      // import) and through its package's name elsewhere; os.Open is the os
      // package's own, and a bare Open in package cache is cache's.
      // JSON.parse, Date.parse, Number.parseInt and Math.max are the
      // platform's; a namespace import and a required module are the file's.
      {"js_receivers", "src/parser.ts", "parse", {"src/app.ts:1", "src/app.ts:5", "src/legacy.js:3", "src/ns.ts:3"}},
      // Math.max and Integer.max are java.lang's static methods.
      {"java_static_receivers",
       "src/main/java/com/acme/util/Numbers.java",
       "max",
       {"src/main/java/com/acme/app/Main.java:7", "src/main/java/com/acme/util/Sizes.java:5"}},
      // ast.parse is the ast module's: the file imports ast, which is no
      // module of the project.
      {"py_module_receivers", "pkg/parser.py", "parse", {"app.py:2", "app.py:7", "ns.py:6"}},
      // std::max is the standard library's; util::max names this one.
      {"cpp_scoped_calls", "src/util.cpp", "max", {"src/app.cpp:6"}},
      {"go_package_calls",
       "kv/kv.go",
       "Open",
       {"app/main.go:11", "cache/cache.go:6", "kv/example_test.go:11", "kv/kv_test.go:9"}},
      // An inline module brought in by a glob use: `pool::run_one()`.
      {"rust_selector", "src/mocks.rs", "run_one", {"src/runtime/pool_user.rs:4", "src/runtime/pool_user.rs:5"}},
      {"rust_selector",
       "src/runtime/context.rs",
       "try_enter_blocking_region",
       {"src/future/block_on.rs:2", "src/runtime/pool_user.rs:6", "src/runtime/shutdown.rs:2",
        "src/runtime/shutdown.rs:4"}},
      // Declared in util.h, which rdb.c reaches through server.h; deps/other
      // has a definition and header of its own.
      {"c_selector", "src/util.c", "redis_strlcat", {"src/rdb.c:4", "src/rdb.c:5"}},
      {"c_selector", "deps/other/strl.c", "redis_strlcat", {"deps/other/use.c:3"}},
      // The package re-exports api.head: `pkg.head(…)` and `from pkg import
      // head` are its callers; Session().head is the method's, not counted
      // as this function's but left out as ambiguous.
      {"python_reexport", "pkg/api.py", "head", {"client.py:3", "client2.py:1", "client2.py:3", "pkg/__init__.py:1"}, 1},
      // A name bound anew by each module importing it: through a plain
      // module (`from seqs.other import peek`, `seqs.other.peek(…)`, `o.peek`
      // after `from seqs import other as o`), a package re-exporting the
      // module's binding, and an alias (`skip_first as rest`). alone.py's
      // peek is its own.
      {"python_rebound",
       "seqs/impl.py",
       "peek",
       {"app/use1.py:1", "app/use1.py:3", "app/use2.py:3", "app/use3.py:3", "app/use4.py:1", "app/use4.py:3",
        "seqs/other.py:1", "seqs/sub/__init__.py:1"}},
      {"python_rebound", "seqs/impl.py", "skip_first", {"app/use5.py:1", "app/use5.py:3", "seqs/other.py:2"}},
  };
  for (const auto& c : cases) {
    const auto index = testing::fixture_index(c.project, "relations");
    ASSERT_NE(index, nullptr) << c.project;
    std::uint64_t ambiguous = 0;
    const auto got = resolve_selector_in_file(*index, c.path, c.name, std::nullopt, std::nullopt, std::nullopt,
                                              &ambiguous);
    const auto* hits = std::get_if<std::vector<ReferenceHit>>(&got);
    ASSERT_NE(hits, nullptr) << c.path << ": " << std::get<std::string>(got);
    EXPECT_EQ(testing::hit_places(*hits), c.want) << c.path << " " << c.name;
    EXPECT_EQ(ambiguous, c.ambiguous) << c.path << " " << c.name;
  }
}

}  // namespace
}  // namespace tessarin::live_index
