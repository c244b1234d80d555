// An edit's relative working_directory names a folder from the session's own
// working folder, in default mode as in a local session. The shared daemon
// runs in the folder of whichever session started it: resolved there, "."
// in the main checkout named the linked worktree the daemon started in, and
// the edit went into that worktree's copy of the file. Seen from outside,
// through the built binary, with git making the worktree; the disk is the
// oracle.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon_process.h"
#include "support/stdio_session.h"
#include "support/support.h"

using namespace tessarin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

constexpr const char* kOriginal = "int f1(int x) {\n  return x + 1;\n}\n";

// A repository `main` and its linked worktree `linked` side by side, and a
// per-user folder whose daemons are ended by pid.
struct Checkouts {
  testkit::TempDir home, scratch;
  const fs::path main = scratch.path() / "main";
  const fs::path linked = scratch.path() / "linked";
  Checkouts() {
    fs::create_directories(main / "src");
    std::ofstream(main / "src/f1.c") << kOriginal;
    const std::string git = "git -C '" + main.string() + "' -c user.email=t@t -c user.name=t ";
    run(git + "init -q && " + git + "add -A && " + git + "commit -qm one && " + git + "worktree add -q '" +
        linked.string() + "'");
  }
  ~Checkouts() {
    testkit::kill_daemons_of(home.path());
  }
  testkit::ProcessOptions in(const fs::path& root, bool daemon) const {
    testkit::ProcessOptions o;
    o.cwd = root;
    o.env = {{"TESSARIN_HOME", home.path().string()},
             {"HOME", home.path().string()},
             {"TESSARIN_NO_DAEMON", daemon ? "0" : "1"},
             {"SPDLOG_LEVEL", "info"}};
    return o;
  }
};

TEST(WorkingDirectoryE2e, ARelativeWorkingDirectoryIsTheSessionsFolderNotTheDaemons) {
  const std::string body = "int f1(int x) {\n  return x + 42;\n}";
  struct Case {
    const char* label;
    const char* tool;
    nlohmann::json args;
    const char* edited;  // "main" or "linked": the copy the edit belongs in
  };
  const std::vector<Case> cases = {
      {"a single edit in the session's folder", "replace_symbol_body",
       {{"path", "src/f1.c"}, {"name", "f1"}, {"new_body", body}, {"working_directory", "."}}, "main"},
      {"a batch target in the session's folder", "batch_insert",
       {{"targets", {{{"path", "src/f1.c"}, {"name", "f1"}, {"working_directory", "."}}}},
        {"position", "after"},
        {"content", "int f2(void) { return 42; }"}},
       "main"},
      {"the worktree named from the session's folder", "replace_symbol_body",
       {{"path", "src/f1.c"}, {"name", "f1"}, {"new_body", body}, {"working_directory", "../linked"}}, "linked"},
  };
  for (const Case& c : cases) {
    for (const bool daemon : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (daemon ? ", default mode" : ", local"));
      Checkouts t;
      // In default mode the daemon starts in the linked worktree, as when
      // the user's first session of the day ran there.
      std::unique_ptr<testkit::StdioSession> first;
      if (daemon) {
        first = std::make_unique<testkit::StdioSession>(testkit::tessarin_binary(), t.in(t.linked, true));
        ASSERT_NE(first->call_when_loaded("get_file_content", {{"path", "src/f1.c"}}).find("x + 1"),
                  std::string::npos);
      }
      testkit::StdioSession s(testkit::tessarin_binary(), t.in(t.main, daemon));
      ASSERT_NE(s.call_when_loaded("get_file_content", {{"path", "src/f1.c"}}).find("x + 1"), std::string::npos);
      const std::string answer = s.call(c.tool, c.args);
      EXPECT_EQ(answer.find("Error"), std::string::npos) << answer;
      const bool in_main = std::string(c.edited) == "main";
      EXPECT_EQ(testkit::read_text(t.main / "src/f1.c") != kOriginal, in_main) << answer;
      EXPECT_EQ(testkit::read_text(t.linked / "src/f1.c") != kOriginal, !in_main) << answer;
      auto r = s.process().finish();
      EXPECT_EQ(r.exit_code, 0) << r.err;
      if (first) first->process().finish();
    }
  }
}

}  // namespace
