// End to end through the built executable: an address that qualifies a name
// with its scope ("B.m", "f::g", "Inner.run", a Go receiver "Other.M")
// reads the definition inside that scope, in Python, Rust, Java, C++,
// TypeScript, Go and Perl files, and names none when the scope holds none.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;

TEST(QualifiedAddressE2e, AddressesReadTheDefinitionInsideTheirScope) {
  testkit::TempDir tmp, home;
  tmp.write("a.py",
            "class A:\n    def m(self):\n        return 1\n\nclass B:\n    def m(self):\n        return 2\n\n"
            "def f():\n    def g():\n        return 3\n    return g\n\ndef g():\n    return 4\n\ndef h():\n    return 5\n");
  tmp.write("a.rs",
            "struct Foo;\nstruct Bar;\n\nimpl Foo {\n    fn new() -> Self { Foo }\n}\n\nimpl Bar {\n    fn new() -> Self { Bar }\n}\n\n"
            "mod inner {\n    pub fn helper() {}\n}\n\nfn helper() {}\n");
  tmp.write("A.java",
            "class A {\n    static class Inner {\n        void run() {}\n    }\n    void start() {}\n}\n"
            "class Other {\n    void run() {}\n}\n");
  tmp.write("a.cpp", "namespace ns {\nint f() { return 1; }\n}\nstruct S {\n  int f() { return 2; }\n};\nint f() { return 4; }\n");
  tmp.write("a.ts",
            "export class P {\n  go(): number { return 1; }\n}\nexport class Q {\n  go(): number { return 2; }\n}\n"
            "export function go() { return 3; }\n");
  tmp.write("m.go",
            "package m\n\ntype Recv struct{}\n\nfunc (r *Recv) M() int { return 1 }\n\ntype Other struct{}\n\n"
            "func (o Other) M() int { return 2 }\n\nfunc Solo() int { return 3 }\n");
  tmp.write("a.pl", "package Foo;\nsub bar { return 1; }\npackage Baz;\nsub bar { return 2; }\n1;\n");
  testkit::StdioSession s(fs::canonical(tmp.path()), home.path());
  ASSERT_NE(s.call_when_loaded("search_symbols", {{"query", "helper"}}).find("helper"), std::string::npos);

  struct Row {
    const char* path;
    const char* name;
    std::string starts;  // the answer's first line
  };
  const std::string none = "No symbol ";
  const std::vector<Row> rows = {
      {"a.py", "B.m", "def m(self):\n        return 2\n[fn, lines 6-7,"},
      {"a.py", "A::m", "def m(self):\n        return 1\n[fn, lines 2-3,"},
      {"a.py", "f.g", "def g():\n        return 3\n[fn, lines 10-11,"},
      {"a.py", "f::h", none},   // h is no function inside f
      {"a.py", "A.g", none},    // nor is a g inside class A
      {"a.py", "pkg.h", "def h():\n    return 5\n[fn, lines 17-18,"},  // a module prefix names no scope here
      {"a.rs", "Bar::new", "fn new() -> Self { Bar }\n[fn, lines 9-9,"},
      {"a.rs", "inner::helper", "pub fn helper() {}\n[fn, lines 13-13,"},
      {"a.rs", "Foo::helper", none},
      {"A.java", "Inner.run", "void run() {}\n[fn, lines 3-3,"},
      {"A.java", "Other.run", "void run() {}\n[fn, lines 8-8,"},
      {"A.java", "A.Inner.run", "void run() {}\n[fn, lines 3-3,"},
      {"A.java", "A.run", none},  // the run inside A is Inner's, not A's own
      {"A.java", "Other.start", none},
      {"a.cpp", "S::f", "int f() { return 2; }\n[fn, lines 5-5,"},
      {"a.cpp", "ns::f", "int f() { return 1; }\n[fn, lines 2-2,"},
      {"a.ts", "Q.go", "go(): number { return 2; }\n[fn, lines 5-5,"},
      {"m.go", "Other.M", "func (o Other) M() int { return 2 }\n[fn, lines 9-9,"},
      {"m.go", "Recv.M", "func (r *Recv) M() int { return 1 }\n[fn, lines 5-5,"},
      {"m.go", "Recv.Solo", none},
      {"a.pl", "Baz::bar", "sub bar { return 2; }\n[fn, lines 4-4,"},
      {"a.pl", "Foo::bar", "sub bar { return 1; }\n[fn, lines 2-2,"},
  };
  for (const Row& r : rows) {
    const std::string text = s.call("get_symbol", {{"path", r.path}, {"name", r.name}});
    EXPECT_TRUE(text.starts_with(r.starts)) << r.path << " " << r.name << "\n" << text;
  }
  // get_symbol_context's bundle reads the same definition.
  EXPECT_NE(s.call("get_symbol_context", {{"path", "a.py"}, {"name", "B.m"}, {"bundle", true}})
                .find("def m(self):\n        return 2\n[fn, a.py:6-7,"),
            std::string::npos);
}

}  // namespace
}  // namespace tessarin::tools
