// End to end through the built executable: the "Nearby siblings" of
// inspect_match and of get_symbol_context's trace are the symbols at the
// depth of the one in view, whatever holds them, and the trace finds that
// symbol as the bundle does, a qualified selector included.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;

// The sibling names listed after "Nearby siblings:", in order.
std::vector<std::string> siblings_in(const std::string& text) {
  std::vector<std::string> out;
  const std::size_t at = text.find("\nNearby siblings:");
  if (at == std::string::npos) return out;
  std::size_t line = text.find('\n', at + 1);
  while (line != std::string::npos && text.compare(line + 1, 2, "  ") == 0) {
    const std::size_t end = text.find('\n', line + 1);
    const std::string row = text.substr(line + 1, end == std::string::npos ? std::string::npos : end - line - 1);
    const std::size_t kind_end = row.find(' ', 2);
    const std::size_t name = row.find_first_not_of(' ', kind_end);
    out.push_back(row.substr(name, row.find(' ', name) - name));
    line = end;
  }
  return out;
}

TEST(SiblingScopeE2e, SiblingsAreTheSymbolsAtTheSameDepth) {
  testkit::TempDir tmp, home;
  tmp.write("a.py",
            "class A:\n    def m(self):\n        return 1\n\n    def n(self):\n        return 2\n\n"
            "class B:\n    def m(self):\n        return 3\n\n    def k(self):\n        return 4\n\n"
            "def f():\n    def g():\n        return 5\n    return g\n\ndef h():\n    return 6\n");
  tmp.write("A.java",
            "class A {\n    static class Inner {\n        void run() {}\n        void stop() {}\n    }\n    void start() {}\n}\n"
            "class Other {\n    void go() {}\n}\n");
  testkit::StdioSession s(fs::canonical(tmp.path()), home.path());
  ASSERT_NE(s.call_when_loaded("search_symbols", {{"query", "start"}}).find("start"), std::string::npos);

  struct Row {
    const char* path;
    int line;
    std::vector<std::string> siblings;
  };
  using V = std::vector<std::string>;
  const V py_methods{"m", "n", "m", "k", "g"};  // every depth-1 symbol, in the file's order
  const std::vector<Row> rows = {
      {"a.py", 13, py_methods},             // in B.k: A's methods and f's g too
      {"a.py", 3, py_methods},              // in A.m
      {"a.py", 17, py_methods},             // in f's g
      {"a.py", 21, V{"A", "B", "f", "h"}},  // a top-level function: the top level
      {"A.java", 3, V{"run", "stop"}},      // in Inner.run: the only depth-2 symbols
      {"A.java", 6, V{"Inner", "start", "go"}},  // in A.start: Other's go is at that depth too
  };
  for (const Row& r : rows) {
    const std::string text = s.call("inspect_match", {{"path", r.path}, {"line", r.line}, {"context", 0}});
    EXPECT_EQ(siblings_in(text), r.siblings) << r.path << ":" << r.line << "\n" << text;
  }
  // The trace's siblings leave out the symbol's own name; a qualified
  // selector takes its depth from the symbol it names (B.m, not the top level).
  const auto trace = [&](const char* path, const char* name, std::optional<int> line) {
    nlohmann::json args = {{"path", path}, {"name", name}, {"sections", {"siblings"}}};
    if (line) args["symbol_line"] = *line;
    return siblings_in(s.call("get_symbol_context", args));
  };
  EXPECT_EQ(trace("a.py", "m", 9), (V{"n", "k", "g"}));
  EXPECT_EQ(trace("a.py", "B.m", std::nullopt), (V{"n", "k", "g"}));
  EXPECT_EQ(trace("a.py", "g", 16), (V{"m", "n", "m", "k"}));
  EXPECT_EQ(trace("A.java", "run", 3), V{"stop"});
  EXPECT_EQ(trace("A.java", "go", 9), (V{"Inner", "start"}));
}

}  // namespace
}  // namespace tessarin::tools
