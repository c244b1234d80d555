// A search_text miss through the built binary at the moments a new user
// meets: a restored session of a tree of many folders, an untracked file
// made in one of them while the watches are still being placed, or at once
// after Ready, in a folder deep in the walk's order or in a new one. The
// answer names the file every time, and no longer once it is removed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/git_repo.h"
#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::tools::search_tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNamed = "untracked file may match: 1 untracked path(s)";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Asks health until the index neither loads nor verifies what changed
// since the snapshot, as a client waiting for Ready would.
bool wait_ready(testkit::StdioSession& s) {
  for (int i = 0; i < 6000; ++i) {
    const std::string health = s.call("health", nlohmann::json::object());
    if (health.find("Status: Loading") == std::string::npos && health.find("verifying") == std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(UntrackedMomentsE2e, AFileMadeInAnyFolderAtAnyMomentIsNamedByTheNextMiss) {
  if (testkit::find_on_path("git").empty()) GTEST_SKIP() << "git is needed";
  testkit::TempDir tmp, home;
  testkit::GitRepo repo(tmp.path() / "repo");
  const fs::path root = fs::canonical(repo.dir());
  // 20 x 8 x 5 folders, a tracked file in each of the deepest: enough
  // that placing their watches and walking them takes a while.
  for (int t = 0; t < 20; ++t) {
    for (int m = 0; m < 8; ++m) {
      for (int d = 0; d < 5; ++d) {
        const std::string name = "f" + std::to_string(t) + "_" + std::to_string(m) + "_" + std::to_string(d);
        write(root / ("t" + std::to_string(t)) / ("m" + std::to_string(m)) / ("d" + std::to_string(d)) / (name + ".c"),
              "int " + name + "(void) { return 1; }\n");
      }
    }
  }
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "tree"});
  {
    testkit::StdioSession cold(root, home.path());
    ASSERT_NE(cold.call_when_loaded("search_symbols", {{"query", "f19_7_4"}}).find("f19_7_4"), std::string::npos);
  }  // its end writes the snapshot the rounds restore
  ASSERT_TRUE(fs::exists(root / ".tessarin/index.bin"));

  struct Row {
    const char* folder;  // where the untracked file is made
    bool before_ready;   // made at once after the start, else at once after Ready
  };
  // The last folder in the walk's order, the first, one between, and
  // folders that were not there.
  const std::vector<Row> rows = {
      {"t19/m7/d4", true},
      {"t0/m0/d0", true},
      {"t19/m7/d4", false},
      {"t11/m5/d2", false},
      {"t7/new/deeper/still", false},
      {"t7/later/below", true},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const std::string token = "zqmomenttoken" + std::to_string(i) + "xq";
    const fs::path file = root / row.folder / "note.txt";
    testkit::StdioSession s(root, home.path());
    if (row.before_ready) write(file, token + "\n");
    ASSERT_TRUE(wait_ready(s)) << row.folder;
    if (!row.before_ready) write(file, token + "\n");
    const std::string named = s.call("search_text", {{"query", token}});
    EXPECT_NE(named.find(kNamed), std::string::npos)
        << row.folder << (row.before_ready ? " before" : " after") << " Ready:\n"
        << named;
    fs::remove(file);
    const std::string gone = s.call("search_text", {{"query", token}});
    EXPECT_EQ(gone.find("untracked file may match"), std::string::npos) << row.folder << ":\n" << gone;
    fs::remove_all(root / "t7/new");
    fs::remove_all(root / "t7/later");
  }
}

}  // namespace
}  // namespace tessarin::tools::search_tools
