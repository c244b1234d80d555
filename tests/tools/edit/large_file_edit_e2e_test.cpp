// Edits of a large file through the built executable, each re-extracting
// only the symbol it changed: after replaces, inserts, deletes and edits
// within symbols, the session answers the file's outline, its symbols and
// their references exactly as a fresh session on the same bytes does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;
using Session = testkit::StdioSession;

// ~150 KB of Java: methods that call each other, with docs, fields and an
// inner class, so that edits land in methods, between them and in the class.
std::string large_java() {
  std::string out = "package app;\n\nimport java.util.List;\n\npublic class Big {\n    private int count;\n\n";
  for (int i = 0; i < 1200; ++i) {
    out += fmt::format(
        "    /** Step {0}. */\n    int step{0}(List<String> names) {{\n        int t = helper(names.size(), {0});\n"
        "        return t + step{1}(names);\n    }}\n\n",
        i, (i + 1) % 1200);
    if (i % 300 == 0) out += fmt::format("    static class Inner{0} {{\n        int inner{0}() {{ return {0}; }}\n    }}\n\n", i);
  }
  return out + "    private int helper(int a, int b) { return a + b; }\n}\n";
}

TEST(LargeFileEditE2e, EditsAnswerAsAFreshSessionOnTheSameBytes) {
  testkit::TempDir tmp, home, fresh_home;
  tmp.write("src/Big.java", large_java());
  const fs::path project = fs::canonical(tmp.path());
  {
    Session s(project, home.path());
    ASSERT_NE(s.call_when_loaded("search_symbols", {{"query", "step7"}}).find("step7"), std::string::npos);
    struct Edit {
      std::string tool;
      nlohmann::json args;
    };
    // A new method and one gone change the class itself and read the file
    // whole; the edits after them re-extract one method each.
    const std::vector<Edit> edits = {
        {"insert_symbol", {{"name", "step20"}, {"position", "after"}, {"content", "int added(List<String> n) { return step2(n); }"}}},
        {"delete_symbol", {{"name", "step30"}}},
        // text within one method
        {"edit_within_symbol", {{"name", "step900"}, {"old_text", "helper(names.size(), 900)"}, {"new_text", "step1(names)"}}},
        // a body that gains a call and a line
        {"replace_symbol_body",
         {{"name", "step500"},
          {"new_body",
           "int step500(List<String> names) {\n        int t = helper(1, 2);\n        t += step3(names) + helper(t, t);\n"
           "        return t;\n    }"}}},
        // a body that loses its calls and a line
        {"replace_symbol_body", {{"name", "step10"}, {"new_body", "int step10(List<String> names) {\n        return 0;\n    }"}}},
        // a method of an inner class
        {"replace_symbol_body", {{"name", "inner600"}, {"new_body", "int inner600() {\n        return helper(6, 0);\n    }"}}},
    };
    for (const Edit& e : edits) {
      nlohmann::json args = e.args;
      args["path"] = "src/Big.java";
      const std::string text = s.call(e.tool, args);
      ASSERT_EQ(text.rfind("Edit safety: ", 0), 0u) << e.tool << "\n" << text;
    }
    const std::vector<std::pair<std::string, nlohmann::json>> reads = {
        {"get_file_context", {{"path", "src/Big.java"}, {"max_tokens", 200000}}},
        {"search_symbols", {{"query", "step5"}, {"limit", 200}}},
        {"find_references", {{"name", "helper"}, {"limit", 2000}}},
        {"find_references", {{"name", "step3"}}},
        {"find_references", {{"name", "step1"}}},
        {"get_symbol", {{"path", "src/Big.java"}, {"name", "step1199"}}},
    };
    std::vector<std::string> edited;
    for (const auto& [tool, args] : reads) edited.push_back(s.call(tool, args));
    // The same bytes read whole by a session that never saw the edits.
    fs::remove_all(project / ".tessarin");
    Session fresh(project, fresh_home.path());
    ASSERT_NE(fresh.call_when_loaded("search_symbols", {{"query", "added"}}).find("added"), std::string::npos);
    for (std::size_t i = 0; i < reads.size(); ++i)
      EXPECT_EQ(edited[i], fresh.call(reads[i].first, reads[i].second)) << reads[i].first << " " << reads[i].second;
  }
}

}  // namespace
}  // namespace tessarin::tools
