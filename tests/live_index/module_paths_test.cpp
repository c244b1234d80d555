/*
 * Runs two tables of rules: how a file path and its language become a module path, and when a
 * qualified name refers to a given name inside such a module. Results of the first table have the
 * form the second takes as its optional module, such as crate::store, pkg or src/ui/Button. The
 * separator follows the language: :: for Rust, a dot for Python, a slash for TypeScript and
 * JavaScript.
 */
#include "live_index/relations/module_paths.h"

#include <gtest/gtest.h>

namespace tessarin::live_index {
namespace {

using parsing::LanguageId;

// A wanted nullopt means the file has no module path: the Go, Java and C++ rows, Rust files
// outside a src folder, and a root __init__.py or index.js, which leaves nothing once its own name
// is dropped.
TEST(ModulePathOfFile, Table) {
  struct Case {
    std::string path;
    LanguageId language;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"src/store/index.rs", LanguageId::Rust, "crate::store::index"},
      {"src/lib.rs", LanguageId::Rust, "crate"},
      {"src/main.rs", LanguageId::Rust, "crate"},
      {"src/store/mod.rs", LanguageId::Rust, "crate::store"},
      {"crates/db/src/pool/mod.rs", LanguageId::Rust, "crate::pool"},
      {"crates\\db\\src\\pool\\conn.rs", LanguageId::Rust, "crate::pool::conn"},
      {"src\\a\\b.rs", LanguageId::Rust, "crate::a::b"},
      {"a/src/b/src/c.rs", LanguageId::Rust, "crate::b::src::c"},
      {"build.rs", LanguageId::Rust, std::nullopt},
      {"benches/run.rs", LanguageId::Rust, std::nullopt},
      {"srcx/a.rs", LanguageId::Rust, std::nullopt},
      {"src/.hidden", LanguageId::Rust, "crate::.hidden"},
      {"src/a.b.rs", LanguageId::Rust, "crate::a.b"},
      {"pkg/sub/util.py", LanguageId::Python, "pkg.sub.util"},
      {"pkg/__init__.py", LanguageId::Python, "pkg"},
      {"__init__.py", LanguageId::Python, std::nullopt},
      {"app.py", LanguageId::Python, "app"},
      {"src/ui/Button.tsx", LanguageId::TypeScript, "src/ui/Button"},
      {"src/ui/index.ts", LanguageId::TypeScript, "src/ui"},
      {"index.js", LanguageId::JavaScript, std::nullopt},
      {"lib\\x.js", LanguageId::JavaScript, "lib/x"},
      {"util/util.go", LanguageId::Go, std::nullopt},
      {"src/app/Circle.java", LanguageId::Java, std::nullopt},
      {"src/shape.cpp", LanguageId::Cpp, std::nullopt},
      {"", LanguageId::Python, std::nullopt},
      {"src/", LanguageId::Rust, "crate"},
  };
  for (const Case& c : cases) EXPECT_EQ(module_path_of_file(c.path, c.language), c.want) << c.path;
}

TEST(QualifiedNameMatches, Table) {
  struct Case {
    LanguageId language;
    std::string q, name;
    std::optional<std::string> module;
    bool want;
  };
  // A match is a suffix of module plus name, cut at a separator: store::Index fits
  // crate::store::Index, tore::Index splits a component, and x::crate::store::Index is longer than
  // the whole. In TypeScript ui/Button names the module, not the Button inside it. Without a
  // module even the bare name fails.
  const std::vector<Case> cases = {
      {LanguageId::Rust, "crate::store::Index", "Index", "crate::store", true},
      {LanguageId::Rust, "store::Index", "Index", "crate::store", true},
      {LanguageId::Rust, "Index", "Index", "crate::store", true},
      {LanguageId::Rust, "tore::Index", "Index", "crate::store", false},
      {LanguageId::Rust, "other::Index", "Index", "crate::store", false},
      {LanguageId::Rust, "x::crate::store::Index", "Index", "crate::store", false},
      {LanguageId::Rust, "lexer::parse", "parse", "crate::lexer", true},
      {LanguageId::Rust, "::parse", "parse", "crate::lexer", false},
      {LanguageId::Rust, "", "parse", "crate::lexer", false},
      {LanguageId::Python, "pkg.loader", "loader", "pkg", true},
      {LanguageId::Python, "pkg::loader", "loader", "pkg", false},
      {LanguageId::TypeScript, "ui/Button/Button", "Button", "src/ui/Button", true},
      {LanguageId::TypeScript, "Button/Button", "Button", "src/ui/Button", true},
      {LanguageId::TypeScript, "ui/Button", "Button", "src/ui/Button", false},
      {LanguageId::Go, "util::Helper", "Helper", std::nullopt, false},
      {LanguageId::Java, "Helper", "Helper", std::nullopt, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qualified_name_matches(c.language, c.q, c.name, c.module), c.want) << c.q << " / " << c.name;
}

}  // namespace
}  // namespace tessarin::live_index
