// End to end: the official MCP client edits small C, Rust, Python and Dart
// files through the built server (see edit_text_sdk.mjs), with gcc and rustc
// as the oracle where they are installed: a deleted C function takes its
// block comment whole, an unchanged dedented edit changes nothing, code
// inserted before attributed Rust items leaves their attributes on them, a
// replacement bringing its own derive replaces the old one, code inserted
// before a decorated TypeScript export or a C++ template goes above its
// decorators or header (g++ checks the header), Dart functions
// go with their bodies, and a rename reaches calls in Rust macro arguments,
// C prototypes and header declarations and Python @overload stubs, and
// what a delete or an insert leaves around its symbol still compiles, also
// when the symbol shares its line with its class's opening or a label.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;

// Every scenario gets this whole set of samples, whichever files it touches, so changing one entry
// can alter what another scenario sees. The map is built on the first call and shared from then on
// as a const reference. Edits land only in the copy committed to a scenario's own repository.
const std::map<std::string, std::string>& files() {
  // Odd spacing and layout in these strings are part of the samples. Some names are used but
  // declared nowhere, such as MID in c/enum.c and the members z and y called in cpp/line.cpp, so
  // those files compile only once an insert has supplied them.
  static const std::map<std::string, std::string> all = {
      {".gitignore", ".tessarin/\n"},
      {"c/acl.c",
       "#include <stddef.h>\n\nint counter;\n\n/* Looks the user up by its name, or returns NULL\n * when there is no "
       "such user. */\nconst char *unused_user(const char *name) {\n    (void)name;\n    return NULL;\n}\n\n/* Doubles "
       "its argument:\n * the function after the deleted one. */\nint twice(int x) { return 2 * x; }\n"},
      {"rs/lib.rs",
       "/// A point.\n#[derive(Debug)]\npub struct Point {\n    pub x: i32,\n}\n\npub fn step(a: bool, b: bool) {\n    if a "
       "{\n        x();\n    }\n    \n    if b {\n        x();\n    }\n}\n\nfn x() {}\n\n#[test]\nfn t() {\n    "
       "assert_eq!(x(), ());\n}\n\n/// Unit tests.\n#[cfg(test)]\nmod tests {\n    #[test]\n    fn inner() {\n        "
       "assert_eq!(super::Point { x: 1 }.x, 1);\n    }\n}\n"},
      {"py/app.py", "def run(a, b):\n    if a:\n        x()\n    \n    if b:\n        x()\n\n\ndef x():\n    pass\n"},
      {"dart/box.dart",
       "int adds() {\n  return 1;\n}\n\nclass Box {\n  int size() {\n    return 2;\n  }\n\n  int width() => 3;\n}\n"},
      {"mac/lib.rs",
       "macro_rules! ready {\n    ($e:expr) => {\n        $e\n    };\n}\n\npub struct Writer {\n    n: i32,\n}\n\nimpl "
       "Writer {\n    fn flush_buf(&mut self, x: i32) -> i32 {\n        self.n += x;\n        self.n\n    }\n\n    pub fn "
       "poll(&mut self) -> i32 {\n        let a = ready!(self.flush_buf(1));\n        let b = "
       "ready!(self.flush_buf(2));\n        a + b\n    }\n}\n\npub fn helper(x: i32) -> i32 {\n    x + 1\n}\n\npub fn "
       "show() -> Vec<i32> {\n    println!(\"{}\", helper(1));\n    assert_eq!(helper(2), 3);\n    vec![helper(3), "
       "helper(4)]\n}\n\n#[test]\nfn works() {\n    assert_eq!(show(), vec![4, 5]);\n    assert_eq!(Writer { n: 0 "
       "}.poll(), 4);\n}\n"},
      {"ts/app.ts",
       "import { Component, Injectable } from './decorators';\n\n/** The root view. */\n@Component({ selector: "
       "'app' })\nexport class App {}\n\n@Injectable()\nexport default class Store {}\n"},
      {"cpp/box.hpp",
       "#pragma once\n\n/// A box.\ntemplate <typename T>\nstruct Box {\n  T v;\n};\n\ntemplate <typename T>\nT "
       "unbox(const Box<T>& b) {\n  return b.v;\n}\n"},
      {"srv/server.h", "#ifndef SERVER_H\n#define SERVER_H\nchar *make_string(int n);\nint lookup_key(int k);\n#endif\n"},
      {"srv/object.c",
       "#include <stdlib.h>\n#include \"server.h\"\n\nchar *make_string(int n) { return malloc(n + 1); }\n"},
      {"srv/db.c",
       "#include <stdlib.h>\n#include \"server.h\"\n\nstatic int apply(char *(*f)(int), int k) {\n    free(f(k));\n    return "
       "k;\n}\n\nint lookup_key(int k) {\n    char *s = make_string(k);\n    free(s);\n    return apply(make_string, k);\n}\n\nint "
       "main(void) { return lookup_key(0); }\n"},
      {"srv/vendor.c", "static char *make_string(int n) { (void)n; return 0; }\nchar *vendor(void) { return make_string(1); }\n"},
      {"sdsx/sds.h", "char *buf_cat(char *s);\n"},
      {"sdsx/sds.c", "#include \"sds.h\"\n\nchar *buf_cat(char *s) { return s; }\n"},
      {"sdsx/compat.h", "#define buf_cat hi_buf_cat\nchar *hi_buf_cat(char *s);\n"},
      {"sdsx/hi.c", "char *hi_buf_cat(char *s) { return s + 1; }\n"},
      {"sdsx/cli.c",
       "#include \"compat.h\"\n#include \"sds.h\"\n\nint main(void) {\n    char b[] = \"ab\";\n    return *buf_cat(b) == 'b' ? 0 : "
       "1;\n}\n"},
      {"sdsx/server.c", "#include \"sds.h\"\n\nint use(void) {\n    char b[] = \"a\";\n    return *buf_cat(b);\n}\n"},
      {"fsmod/Cargo.toml", "[package]\nname = \"fsmod\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
      {"fsmod/src/lib.rs", "mod remove_dir;\npub use self::remove_dir::remove_dir;\n\npub fn clean() -> bool {\n    remove_dir(1)\n}\n"},
      {"fsmod/src/remove_dir.rs", "pub fn remove_dir(x: i32) -> bool {\n    x > 0\n}\n"},
      {"dict/dict.h", "#ifndef DICT_H\n#define DICT_H\nint dict_find(int key);\n#endif\n"},
      {"dict/dict.c",
       "#include \"dict.h\"\n\nstatic int dict_scan(int key);\n\nint dict_find(int key) { return dict_scan(key) + 1; "
       "}\n\nstatic int dict_scan(int key) { return key * 2; }\n"},
      {"dict/main.c", "#include \"dict.h\"\n\nint main(void) { return dict_find(1) == 3 ? 0 : 1; }\n"},
      {"py/only.py",
       "class Only:\n    def m(self):\n        return 1\n\n\nif True:\n    def cond():\n        return 2\n\n\ndef outer():\n    "
       "def inner():\n        return 3\n    # a comment is no statement\n\n\nclass Kept:\n    \"\"\"Doc.\"\"\"\n\n    def "
       "n(self):\n        return 4\n"},
      {"c/list.c",
       "enum color { RED, GREEN, BLUE };\n\nenum shade {\n    DARK,\n    LIGHT\n};\n\nint use(void) { return GREEN + DARK; "
       "}\n"},
      {"js/list.js",
       "var a = 1,\n  b = function b() { return 2; },\n  c = 3;\n\nconst d = () => 4, e = () => 5;\n\nlet f = 6, g = "
       "7;\n\nmodule.exports = { a, c, d, g };\n"},
      {"c/attr.c",
       "#define NO_SANITIZE(x) __attribute__((no_sanitize(x)))\n\nint first(void) { return 1; }\n\nNO_SANITIZE(\"alignment\")\nint "
       "middle(void) { return 2; }\n\nint last(void) { return 3; }\n\nNO_SANITIZE(\"alignment\")\nint tail(void) { return 4; }\n"},
      {"c/trail.c", "int c(void) { return 3; } /* c() */\nint a(void){return 1;} int b(void){return 2;}\n"},
      {"cpp/line.cpp",
       "struct C { int m() { return 5; } };\n\nclass B {\npublic: int h() { return 3; }\nprivate: int k() { return 4; }\n  "
       "int s() { return 7; }\n};\n\nint use() { C c; B b; return c.m() + c.z() + b.h() + b.y(); }\n"},
      {"c/cond.c",
       "#include <stddef.h>\n\n# if defined(__GNUC__)\nint first(void) { return 1; }\n# endif\n\nint last(void) { return 2; "
       "}\n"},
      {"c/cont.c",
       "#define BIG (1024 \\\n    * 1024)\nint f(void) { return BIG; }\n\nconst long LIMIT = 1024\n    * 1024;\n\nint "
       "g(void) { return (int)LIMIT; }\n\nint use(void) { return f() + z(); }\n"},
      {"c/enum.c", "enum level {\n    LOW,\n    HIGH\n};\n\nint use(void) { return LOW + MID + HIGH; }\n"},
      {"java/p/One.java", "package p;\n\npublic class One { int f() { return 1; } }\n"},
      {"java/p/Two.java",
       "package p;\n\npublic class Two {\n    private int a = 1, b = 2;\n    int c = 3,\n        d = 4;\n\n    int use() { return b + "
       "c; }\n}\n"},
      {"enc/enc.py",
       "from typing import overload\n\n\nclass Enc:\n    @overload\n    @staticmethod\n    def _encode_params(data: str) "
       "-> str: ...\n\n    @overload\n    @staticmethod\n    def _encode_params(data: bytes) -> bytes: ...\n\n    "
       "@staticmethod\n    def _encode_params(data):\n        return data\n\n\ndef use():\n    return "
       "Enc._encode_params(\"x\")\n"},
  };
  return all;
}

// Runs one named part of the script against a fresh repository and a fresh home, so scenarios can
// run in any order or alone. The name goes last in the argument list, after the binary, the
// repository and the home directory.
void run_scenario(const std::string& scenario) {
  testkit::TempDir tmp, home;
  // The path is made canonical before the repository is created, so a symbolic link in the
  // temporary directory's path does not give the repository two spellings.
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  git.commit_files(files(), "samples", 1700000000);
  // The script runs the languages' compilers, which a shared machine may
  // keep waiting for their turn for minutes: its bound guards a hang only.
  const testkit::ProcessResult r = testkit::run_sdk_script(
      "tests/tools/edit/edit_text_sdk.mjs",
      {testkit::tessarin_binary().string(), repo.string(), home.path().string(), scenario}, 800000);
  // Both checks are needed: a script that stops early with status 0 but never prints its closing
  // "ok" fails the second one. The script's error output is attached to each, since the scenario's
  // own assertions run there and not in gtest.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

TEST(EditTextSdk, DeletingACFunctionTakesItsBlockCommentWhole) {
  // The skip has to stand in the test body: GTEST_SKIP returns only from the function it is
  // written in, so inside run_scenario it would not stop the test itself.
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  run_scenario("comment");
}

// The step function in rs/lib.rs and run in py/app.py have a line of exactly four spaces between
// their two ifs. Dedenting by four leaves that line empty, and an indenter that passes over empty
// lines would not give the spaces back, so the file would differ although the edit changed
// nothing. The call x() also occurs in both branches, so its text alone does not tell which one is
// meant.
TEST(EditTextSdk, AnUnchangedDedentedEditWithinLeavesTheFileAsItWas) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  run_scenario("within");
}

// A Rust attribute applies to the next item. Code put between #[test] and fn t in rs/lib.rs would
// take the attribute and leave t an ordinary function, so the insertion point has to be above the
// attributes, and above the doc comment where there is one.
TEST(EditTextSdk, RustAttributesStayWithTheirItems) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  run_scenario("attributes");
}

// In ts/app.ts the decorators stand before the export keyword, on a line of their own, and App has
// a doc comment above that. In cpp/box.hpp the template line precedes both Box and unbox; anything
// inserted below it would become the template, and T would be undeclared in the item it was
// written for.
TEST(EditTextSdk, ExportDecoratorsAndTemplateHeadersStayWithTheirItems) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  run_scenario("exports");
}

// The samples in dart/box.dart cover both body forms: adds and size have braces, while width is an
// arrow body ending at its semicolon. A range that stops at the signature would leave a stray body
// behind.
TEST(EditTextSdk, DartFunctionsAreReplacedAndDeletedWithTheirBodies) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  run_scenario("dart");
}

// Several samples have neighbours that break easily. Deleting the only statement of a Python block
// leaves an empty block, which is a syntax error; the comment in outer does not fill it, while the
// docstring in Kept would. In c/attr.c a NO_SANITIZE line left behind by middle would attach to
// last, and one left by tail would have no declaration after it. In c/cont.c the macro BIG
// continues on a second line, so code inserted straight after its first line would become part of
// the macro.
TEST(EditTextSdk, WhatADeleteOrInsertLeavesAroundItsSymbolStillCompiles) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  run_scenario("leftovers");
}

TEST(EditTextSdk, RenamesReachMacroArgumentsPrototypesAndOverloads) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  run_scenario("rename");
}

}  // namespace
}  // namespace tessarin::tools
