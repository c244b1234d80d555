// Edits of a large file through the built executable, each re-extracting
// only the symbol it changed: after replaces, inserts, deletes and edits
// within symbols, the session answers the file's outline, its symbols and
// their references exactly as a fresh session on the same bytes does; and
// the watcher, seeing an edit's own write, leaves it to the edit's re-index.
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
#include "support/line_process.h"
#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;
using Session = testkit::StdioSession;

// ~150 KB of Java at 1,200 methods: methods that call each other, with
// docs, fields and an inner class, so that edits land in methods, between
// them and in the class.
std::string large_java(int methods = 1200) {
  std::string out = "package app;\n\nimport java.util.List;\n\npublic class Big {\n    private int count;\n\n";
  for (int i = 0; i < methods; ++i) {
    out += fmt::format(
        "    /** Step {0}. */\n    int step{0}(List<String> names) {{\n        int t = helper(names.size(), {0});\n"
        "        return t + step{1}(names);\n    }}\n\n",
        i, (i + 1) % methods);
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
    // The same bytes read whole by a session that never saw the edits. The
    // edited session ends first: its checkpoints write the data folder, and
    // a snapshot of its own left there would be restored instead.
    EXPECT_EQ(s.process().finish().exit_code, 0);
    fs::remove_all(project / ".tessarin");
    Session fresh(project, fresh_home.path());
    ASSERT_NE(fresh.call_when_loaded("search_symbols", {{"query", "added"}}).find("added"), std::string::npos);
    const std::string health = fresh.call("health", nlohmann::json::object());
    EXPECT_NE(health.find("load_source=fresh_load"), std::string::npos) << health;
    for (std::size_t i = 0; i < reads.size(); ++i)
      EXPECT_EQ(edited[i], fresh.call(reads[i].first, reads[i].second)) << reads[i].first << " " << reads[i].second;
  }
}

// Every tool's write of a large file is indexed once, by the tool: the
// watcher, told of the write while that re-index may still run, never reads
// the file again. A later outside save of another file, seen by the watcher,
// shows it has handled the edits' events by then.
TEST(LargeFileEditE2e, TheWatcherLeavesAnEditsOwnWriteToIt) {
  testkit::TempDir tmp, home;
  // Big enough that a second read of the file would still run when the
  // watcher's window closes.
  tmp.write("src/Big.java", large_java(5000));
  // One file per outside save, so that each save's log line is its own.
  for (int i = 1; i <= 4; ++i) tmp.write(fmt::format("src/Other{}.java", i), fmt::format("class Other{} {{}}\n", i));
  const fs::path project = fs::canonical(tmp.path());
  testkit::ProcessOptions opts;
  opts.cwd = project;
  opts.env = {{"TESSARIN_HOME", fs::canonical(home.path()).string()}, {"TESSARIN_NO_DAEMON", "1"},
              {"SPDLOG_LEVEL", "debug"}};
  Session s(testkit::tessarin_binary(), opts);
  ASSERT_NE(s.call_when_loaded("search_symbols", {{"query", "step7"}}).find("step7"), std::string::npos);
  int saves = 0;
  auto outside_save_seen = [&] {
    const std::string other = fmt::format("src/Other{}.java", ++saves);
    tmp.write(other, fmt::format("class Other{} {{ int saved; }}\n", saves));
    return s.process().wait_for_err(fmt::format("watcher: re-indexed {}\n", other), 30000) &&
           s.call("get_file_content", {{"path", other}}).find("int saved;") != std::string::npos;
  };
  ASSERT_TRUE(outside_save_seen()) << "the watcher is attached";
  const std::string replace =
      R"({"type":"replace","new_body":"int step500(List<String> names) {\n        return 5;\n    }"})";
  const std::vector<std::pair<std::string, nlohmann::json>> edits = {
      {"replace_symbol_body",
       {{"path", "src/Big.java"}, {"name", "step400"}, {"new_body", "int step400(List<String> names) {\n        return 4;\n    }"}}},
      {"batch_edit",
       {{"edits", {{{"path", "src/Big.java"}, {"name", "step500"}, {"operation", nlohmann::json::parse(replace)}}}}}},
      {"batch_insert",
       {{"content", "int added() { return 1; }"}, {"position", "after"}, {"targets", {"src/Big.java::step600"}}}},
  };
  for (const auto& [tool, args] : edits) {
    SCOPED_TRACE(tool);
    const std::size_t logged = s.process().err().size();
    const std::string text = s.call(tool, args);
    ASSERT_EQ(text.rfind("Edit safety: ", 0), 0u) << text;
    ASSERT_TRUE(outside_save_seen());
    const std::string since = s.process().err().substr(logged);
    EXPECT_EQ(since.find("watcher: re-indexed src/Big.java"), std::string::npos) << since;
  }
  EXPECT_EQ(s.call("search_text", {{"query", "return 5;"}}).find("No matches"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::tools
