// A project is served from the folder its name's bytes name. The daemon is
// told and lists roots as text, where a name that is not UTF-8 reaches it in
// its lossy form ("caf\xe9" reads as "caf\u{fffd}"), which may be another
// folder's name; and a backslash is a character of a name here ("x\\y" is
// no "x/y"). Seen from outside, through the built binary in default mode and
// through its hook: every answer comes from the folder the session or the
// hook runs in, never from its namesake.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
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

// A per-user folder and two projects side by side: one whose name holds a
// Latin-1 byte, and its twin named by that name's lossy form. Ends every
// daemon of the folder by pid.
struct Twins {
  testkit::TempDir home, scratch;
  const fs::path latin = scratch.path() / "caf\xe9";
  const fs::path twin = scratch.path() / "caf\xef\xbf\xbd";
  Twins() {
    write(latin, "int latin_folder_only(void) { return 1; }\n");
    write(twin, "int twin_folder_only(void) { return 2; }\n");
  }
  ~Twins() {
    testkit::kill_daemons_of(home.path());
  }
  static void write(const fs::path& root, const std::string& text) {
    fs::create_directories(root / ".git");
    std::ofstream(root / ".git/HEAD") << "ref: refs/heads/main\n";
    fs::create_directories(root / "src");
    std::ofstream(root / "src/a.c") << text;
  }
  testkit::ProcessOptions in(const fs::path& root) const {
    testkit::ProcessOptions o;
    o.cwd = root;
    o.env = {{"TESSARIN_HOME", home.path().string()},
             {"HOME", home.path().string()},
             {"TESSARIN_NO_DAEMON", "0"},
             {"SPDLOG_LEVEL", "info"}};
    return o;
  }
};

// What a default-mode session in `root` answers for the file both folders hold.
void expect_served_from(const Twins& t, const fs::path& root, const std::string& own, const std::string& other,
                        const std::string& label) {
  testkit::StdioSession s(testkit::tessarin_binary(), t.in(root));
  const std::string text = s.call_when_loaded("get_file_content", {{"path", "src/a.c"}});
  EXPECT_NE(text.find(own), std::string::npos) << label << ": " << text;
  EXPECT_EQ(text.find(other), std::string::npos) << label << ": " << text;
  const std::string found = s.call("search_text", {{"query", other}});
  EXPECT_EQ(found.find("src/a.c"), std::string::npos) << label << ": " << found;
  auto r = s.process().finish();
  EXPECT_EQ(r.exit_code, 0) << label << ": " << r.err;
}

TEST(FolderNameE2e, ADefaultModeSessionServesTheFolderItRunsIn) {
  struct Case {
    const char* label;
    bool twin_served_first;  // a session in the twin holds it open on the daemon meanwhile
  };
  for (const Case c : {Case{"no other session", false}, Case{"the twin open on the daemon", true}}) {
    Twins t;
    std::unique_ptr<testkit::StdioSession> twin;
    if (c.twin_served_first) {
      twin = std::make_unique<testkit::StdioSession>(testkit::tessarin_binary(), t.in(t.twin));
      const std::string text = twin->call_when_loaded("get_file_content", {{"path", "src/a.c"}});
      ASSERT_NE(text.find("twin_folder_only"), std::string::npos) << text;
    }
    expect_served_from(t, t.latin, "latin_folder_only", "twin_folder_only", c.label);
    // The twin itself is still its own folder's.
    expect_served_from(t, t.twin, "twin_folder_only", "latin_folder_only", c.label);
    if (twin) twin->process().finish();
  }
}

// With no session of its own folder, a hook asks the daemon for the project
// of its folder. A folder the daemon would list under another folder's name
// is never taken for that folder: a name that is not UTF-8 (listed in its
// lossy form), and a folder whose namesake holds a backslash ("x\\y", a
// name of its own here, not "x/y").
TEST(FolderNameE2e, AHookIsNeverAnsweredFromAnotherFolder) {
  struct Case {
    const char* label;
    std::string served;  // the folder whose session runs, by name under the scratch folder
    std::string asking;  // the folder the hook runs in, with no session of its own
  };
  const std::vector<Case> cases = {
      {"Latin-1 byte, its lossy form served", "caf\xef\xbf\xbd", "caf\xe9"},
      {"nested folder, a backslash name served", "x\\y", "x/y"},
  };
  const std::string input = R"({"hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{"file_path":"src/a.c"}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Twins t;
    const fs::path served = t.scratch.path() / c.served;
    const fs::path asking = t.scratch.path() / c.asking;
    Twins::write(served, "int served_folder_only(void) { return 1; }\n");
    Twins::write(asking, "int asking_folder_only(void) { return 2; }\n");
    testkit::StdioSession session(testkit::tessarin_binary(), t.in(served));
    ASSERT_NE(session.call_when_loaded("get_file_content", {{"path", "src/a.c"}}).find("served_folder_only"),
              std::string::npos);
    const auto hook_in = [&](const fs::path& root) {
      testkit::ProcessOptions o = t.in(root);
      o.args = {"hook"};
      o.stdin_data = input;
      return testkit::run_process(testkit::tessarin_binary(), o);
    };
    // The served folder's own hook reaches its session.
    const auto own = hook_in(served);
    EXPECT_EQ(own.exit_code, 0) << own.err;
    EXPECT_NE(own.out.find("served_folder_only"), std::string::npos) << own.out;
    ASSERT_FALSE(fs::exists(asking / ".tessarin/sidecar.linux.port"));  // no session of its own
    const auto other = hook_in(asking);
    EXPECT_EQ(other.exit_code, 0) << other.err;
    EXPECT_EQ(other.out.find("served_folder_only"), std::string::npos) << other.out;
    session.process().finish();
  }
}

}  // namespace
