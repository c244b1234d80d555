/*
 * Checks the text rules that decide whether an import names a file, which names a file exports,
 * which package it declares and whether a use is public. Most tests are tables: each row holds an
 * input and its wanted result, and a loop feeds the rows to one function with EXPECT, so a failing
 * row prints its text and the rest still run. Two tests compare instead two ways to the same
 * answer: the set of exported names against the single-name rule over random text, and the
 * namespace of a file with broken bytes against a search of its decoded text.
 */
#include "live_index/relations/import_rules.h"

#include "common/text.h"

#include <gtest/gtest.h>

#include <random>

namespace tessarin::live_index {
namespace {

using parsing::LanguageId;

// Sets only language and content and leaves the other fields at their defaults, so rules tested
// through it get nothing from a path, symbols or references.
IndexedFile file_of(LanguageId language, std::string content) {
  IndexedFile f;
  f.language = language;
  f.content = std::move(content);
  return f;
}

// A stem must fill a whole segment between "/" or "::", so "indexer" and "reindex" fail. A dot is
// uneven: "index.js" matches at the start of the text, but "./index.js" does not, and neither does
// "a.index.b".
TEST(StemSegmentMatches, Table) {
  struct Case {
    std::string_view text, stem;
    bool want;
  };
  const Case cases[] = {
      {"index", "index", true},
      {"./index", "index", true},
      {"crate::store::index", "index", true},
      {"store::index::Index", "index", true},
      {"./lib/index/util", "index", true},
      {"index.js", "index", true},
      {"index::Index", "index", true},
      {"index/x", "index", true},
      {"indexer", "index", false},
      {"reindex", "index", false},
      {"a.index.b", "index", false},
      {"./index.js", "index", false},
      {"crate::store::index::Index", "index", true},
      {"crate::store::index::Index", "store", true},
      {"crate::store::index::Index", "Index", true},
      {"crate::store::index::Index", "ndex", false},
      {"", "index", false},
  };
  for (const auto& c : cases) EXPECT_EQ(stem_segment_matches(c.text, c.stem), c.want) << c.text << " / " << c.stem;
}

TEST(ImportPathMatches, Table) {
  struct Case {
    LanguageId language;
    std::string_view text;
    std::optional<std::string> module_path;
    bool want;
  };
  // The Rust rows turn on the leading segment. "store::index" matches as the whole tail of the
  // module path, and an item below the module matches behind a first segment such as crate, self
  // or app, yet the bare "store::index::Index" does not. For Python and TypeScript the module path
  // may be followed by more segments, but only at a separator: "pkg.util.load" matches and
  // "pkg.utility" does not.
  const std::string rust = "crate::store::index";
  const Case cases[] = {
      {LanguageId::Rust, "crate::store::index", rust, true},
      {LanguageId::Rust, "crate::store::index::Index", rust, true},
      {LanguageId::Rust, "store::index", rust, true},
      {LanguageId::Rust, "super::store::index", rust, true},
      {LanguageId::Rust, "app::store::index::Index", rust, true},
      {LanguageId::Rust, "self::store::index::Index", rust, true},
      {LanguageId::Rust, "store::index::Index", rust, false},
      {LanguageId::Rust, "crate::store", rust, false},
      {LanguageId::Rust, "crate::store::indexer", rust, false},
      {LanguageId::Rust, "crate::store::index", std::nullopt, false},
      {LanguageId::Python, "pkg.util", "pkg.util", true},
      {LanguageId::Python, "pkg.util.load", "pkg.util", true},
      {LanguageId::Python, "pkg.utility", "pkg.util", false},
      {LanguageId::Python, "x", "crate::x", false},  // the crate rule is Rust's alone
      {LanguageId::TypeScript, "x", "crate::x", false},
      {LanguageId::TypeScript, "src/ui/Button", "src/ui/Button", true},
      {LanguageId::TypeScript, "src/ui/Button/styles", "src/ui/Button", true},
      {LanguageId::TypeScript, "./Button", "src/ui/Button", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(import_path_matches(c.language, c.text, c.module_path), c.want) << c.text;
}

TEST(ExportedNames, RustTable) {
  struct Case {
    std::string content;
    std::vector<std::string_view> want;
  };
  // A restricted form such as pub(crate), pub(super) or pub(self) counts as exported just like
  // plain pub. Qualifiers are passed over only on the way to an item: "pub async move" declares
  // nothing, and the broken bytes after "pub fn " do not let the scan move on to the word setup.
  const Case cases[] = {
      {"pub struct Index(u32);", {"Index"}},
      {"pub struct Index(u32);\npub(crate) fn setup() {}", {"Index", "setup"}},
      // A qualified fn is as public as its prefix says: Rust reads `pub async fn load` as pub.
      {"pub async fn load() {}\npub unsafe fn save() {}", {"load", "save"}},
      {"pub(crate) const unsafe fn setup() {}\npub const Index: u32 = 1;", {"Index", "setup"}},
      {"pub async move { load() }", {}},
      {"fn setup() {}", {}},
      {"pub fn \xcf\x80() {}\npub(super) mod setup;", {"setup"}},
      {"pub fn ", {}},
      {"pub(self) const Index: u32 = 1;", {"Index"}},
      {"pub fn \xff\xfe setup", {}},
  };
  // The result holds only names offered here. The non-ASCII name is offered too, yet its row wants
  // just setup, so the row shows that such a name is not picked up rather than not asked for.
  const NameSet names = {"Index", "setup", "load", "save", "\xcf\x80"};
  for (const auto& c : cases) {
    const IndexedFile f = file_of(LanguageId::Rust, c.content);
    const NameSet got = exported_names_of_file(f, names);
    EXPECT_EQ(got, NameSet(c.want.begin(), c.want.end())) << c.content;
  }
}

TEST(FindExportOfName, Table) {
  struct Case {
    LanguageId language;
    std::string content;
    std::string_view name;
    bool want;
  };
  // The name must stand whole right after the export words. Of "export { load, save }" only load
  // is found, and "export default class Shape" does not give Shape while "export default Shape;"
  // does. A longer name earlier in the text, as ButtonX before Button, must not end the search.
  // Python wants true even for empty content.
  const Case cases[] = {
      {LanguageId::TypeScript, "export const LoadOptions = {}", "Load", false},
      {LanguageId::TypeScript, "export const LoadOptions = {}", "LoadOptions", true},
      {LanguageId::TypeScript, "export { load, save }", "load", true},
      {LanguageId::TypeScript, "export { load, save }", "save", false},
      {LanguageId::TypeScript, "export default class Shape {}", "Shape", false},
      {LanguageId::TypeScript, "export default Shape;", "Shape", true},
      {LanguageId::JavaScript, "export function run() {}", "run", true},
      {LanguageId::TypeScript, "export interface Props {}", "Props", true},
      {LanguageId::TypeScript, "export type Id = string", "Id", true},
      {LanguageId::TypeScript, "export class ButtonX {}\nexport class Button {}", "Button", true},
      {LanguageId::TypeScript, "class Tooltip {}", "Tooltip", false},
      {LanguageId::Rust, "pub fn load() {}", "load", true},
      {LanguageId::Rust, "pub fn loader() {}", "load", false},
      {LanguageId::Rust, "fn load() {}", "load", false},
      {LanguageId::Rust, "pub(super) async fn load(path: Path)", "load", true},
      {LanguageId::Go, "func load() {}", "load", true},
      {LanguageId::Python, "", "anything", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_export_of_name(file_of(c.language, c.content), c.name), c.want) << c.content << " / " << c.name;
}

// The one-pass set equals the per-name rule, names that are no identifier included.
TEST(ExportedNames, JavaScriptSetEqualsPerNameRule) {
  // A fixed seed, with plain remainders instead of library distributions, gives the same texts on
  // every platform, so a failure can be repeated.
  std::mt19937 rng(7);
  // Some pieces end in a blank and some do not, so joining them yields whole words as well as
  // glued ones: "Load" then "_" then "9" reads Load_9, which must not count as Load.
  const std::vector<std::string> words = {"export ", "{ ", "default ", "function ", "class ", "const ",
                                          "interface ", "type ", "Load", "LoadOptions", "a.b", "x", " ",
                                          "\n", "\xff", "_", "9", "Load ", ";"};
  // Keywords, a brace, a dotted name and one with a trailing blank are asked for as well, since
  // both functions must agree on names that a plain identifier scan would never produce.
  const std::vector<std::string> name_store = {"Load", "LoadOptions", "a.b", "x", "default", "{", "_9", "Load "};
  const NameSet names(name_store.begin(), name_store.end());
  for (int round = 0; round < 400; ++round) {
    std::string content;
    const int n = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) content += words[rng() % words.size()];
    for (LanguageId language : {LanguageId::TypeScript, LanguageId::JavaScript}) {
      const IndexedFile f = file_of(language, content);
      const NameSet got = exported_names_of_file(f, names);
      // Walking the offered names, not the result, catches a name missing from the set as well as
      // one too many.
      for (std::string_view name : names)
        EXPECT_EQ(got.contains(name), find_export_of_name(f, name)) << content << " / " << name;
    }
  }
}

TEST(ExportedNames, OtherLanguagesExportAll) {
  // Neither name occurs in the empty Python file and b is not in the Java one, so the offered set
  // must come back unchanged, without a look at the content.
  const NameSet names = {"a", "b"};
  EXPECT_EQ(exported_names_of_file(file_of(LanguageId::Python, ""), names), names);
  EXPECT_EQ(exported_names_of_file(file_of(LanguageId::Java, "class a {}"), names), names);
}

TEST(FindDeclarationLine, Table) {
  struct Case {
    std::string_view text, keyword;
    std::optional<std::string> want;
  };
  // The first line that gives a name wins, so Outer is returned and not Inner. A line with the
  // keyword but no name does not end the search: "package ;" is passed over and later is found.
  // The name stops at the first blank, which cuts "Acme . Core" to Acme.
  const Case cases[] = {
      {"package com.acme.util;", "package", "com.acme.util"},
      {"   package com.acme // main", "package", "com.acme"},
      {"// package old\npackage now;", "package", "now"},
      {"packaged_stuff", "package", std::nullopt},  // no white space after the keyword
      {"packageManager.init();", "package", std::nullopt},
      {"package", "package", std::nullopt},
      {"package\tcom.x;", "package", "com.x"},
      {"namespace Acme.Core\n{", "namespace", "Acme.Core"},
      {"namespace Acme.Core;", "namespace", "Acme.Core"},
      {"namespace Acme . Core", "namespace", "Acme"},
      {"namespace Outer {\n  namespace Inner {", "namespace", "Outer"},
      {"\r\nnamespace A.B\r\n", "namespace", "A.B"},
      {"package ;\npackage later;", "package", "later"},
      {"", "package", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_declaration_line(c.text, c.keyword), c.want) << c.text;
}

TEST(DeclaredNamespaceOfFile, ByLanguage) {
  EXPECT_EQ(declared_namespace_of_file(file_of(LanguageId::Java, "package com.acme;\n")), "com.acme");
  EXPECT_EQ(declared_namespace_of_file(file_of(LanguageId::CSharp, "namespace Acme.Core;\n")), "Acme.Core");
  EXPECT_EQ(declared_namespace_of_file(file_of(LanguageId::Kotlin, "package com.acme\n")), std::nullopt);
  EXPECT_EQ(declared_namespace_of_file(file_of(LanguageId::Java, "class A { void f() { packageManager.init(); } }")),
            std::nullopt);
  // Bytes that are not UTF-8 read as the lossy text reads them, before the
  // declaration, on its line or after it.
  const std::pair<std::string, std::optional<std::string>> broken[] = {
      {"// caf\xE9\npackage x.y;\n", "x.y"},
      {"\xFFpackage a;\npackage b;\n", "b"},
      {"package a;\n\xFF\xFE\n", "a"},
      {"package a\xE9b;\n", "a"},
      {"\xC3\npackage\xC2\x85 c;\npackage d;", "c"},
      {"\xE2\x82", std::nullopt},
  };
  // Both routes must give the same answer for each row. A bad byte before the keyword spoils that
  // line, so b is found and not a; a bad byte inside the name ends it, so "a\xE9b" gives a. A lone
  // lead byte must not swallow the newline after it, or the package line below it would be lost.
  for (const auto& [content, want] : broken) {
    EXPECT_EQ(declared_namespace_of_file(file_of(LanguageId::Java, content)), want) << content;
    EXPECT_EQ(find_declaration_line(text::decode_utf8_lossy(content), "package"), want) << content;
  }
}

// A trailing wildcard goes together with the segment before it, so com.acme.util.* gives com.acme,
// while com.acme.util.Strings loses only Strings. With no package in front the text comes back
// whole, as for Strings and .Strings.
TEST(ImportedPackageOf, Table) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"com.acme.util.*", "com.acme"}, {"com.acme.util.Strings", "com.acme.util"},
      {"Strings", "Strings"},          {".Strings", ".Strings"},
      {".*", std::nullopt},            {"a.*.*", "a"},
      {"", std::nullopt},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(imported_package_of(q), want) << q;
}

TEST(IsPublicUseSite, Table) {
  // Turns a word into the byte offset of its first occurrence, the form in which a use site is
  // passed.
  auto at = [](std::string_view content, std::string_view needle) { return content.find(needle); };
  const std::string a = "pub use crate::store::Index;";
  const std::string b = "mod x;\n    pub(crate) use super::store;";
  const std::string c = "use crate::store::Index;";
  const std::string d = "pub use crate::{\n    Index,\n};";
  const std::string e = "pub use crate::very_long_module_name::{Index, Other};";
  const std::string f = "pub\xff use x;";
  EXPECT_TRUE(is_public_use_site(a, at(a, "crate")));
  EXPECT_TRUE(is_public_use_site(b, at(b, "super")));
  EXPECT_FALSE(is_public_use_site(c, at(c, "crate")));
  // The pub must be found near the site on its own line: here Index stands on a later line than
  // pub, and in the next check Other starts 46 bytes after it. Both are expected to be refused.
  EXPECT_FALSE(is_public_use_site(d, at(d, "Index")));
  EXPECT_FALSE(is_public_use_site(e, at(e, "Other")));
  EXPECT_FALSE(is_public_use_site(f, at(f, "x")));
  // An offset equal to the length is still valid and looks back over the whole text; one past it,
  // as in the next check, gives false.
  EXPECT_TRUE(is_public_use_site("pub", 3));
  EXPECT_FALSE(is_public_use_site(a, a.size() + 1));
  EXPECT_FALSE(is_public_use_site("", 0));
  EXPECT_FALSE(is_public_use_site(std::string(10, ' '), 40));
}

}  // namespace
}  // namespace tessarin::live_index
