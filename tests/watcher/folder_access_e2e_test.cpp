// Folders whose access changes while a session runs, through the built
// binary run as a user whom the folder's mode binds (root reads every
// folder): a folder the user can no longer list or enter leaves the index,
// as a cold load would leave it out, and one the user can use again comes
// back with its subfolders' files, with no periodic sweep to help.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::watcher {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;
const fs::path kSetpriv = "/usr/bin/setpriv";

// One folder's modes, step by step; its files are indexed exactly while
// it is open (0755).
struct Row {
  const char* folder;
  std::vector<mode_t> modes;
};

constexpr mode_t kOpen = 0755;

TEST(FolderAccessE2e, AFolderIsIndexedExactlyWhileTheUserCanListAndEnterIt) {
  const bool root = ::geteuid() == 0;
  if (root && ::access(kSetpriv.c_str(), X_OK) != 0) GTEST_SKIP() << "setpriv is needed to run as another user";
  const std::vector<Row> rows = {
      {"locked_at_start", {0000, kOpen, kOpen}},
      {"unenterable_at_start", {0644, kOpen, kOpen}},
      {"locked_while_running", {kOpen, 0000, kOpen}},
      {"unenterable_while_running", {kOpen, 0644, kOpen}},
  };
  testkit::TempDir tmp, home;
  tmp.write("src/main.c", "int main(void) { return 0; }\n");
  for (const Row& r : rows) {
    const std::string f = std::string("src/") + r.folder;
    tmp.write(f + "/top.c", "int ACCESSTOKEN_top(void) { return 1; }\n");
    tmp.write(f + "/inner/deep.c", "int ACCESSTOKEN_deep(void) { return 2; }\n");
  }
  const fs::path project = fs::canonical(tmp.path());
  testkit::ProcessOptions opts;
  opts.cwd = project;
  opts.env = {{"TESSARIN_HOME", home.path().string()},
              {"HOME", home.path().string()},
              {"TESSARIN_NO_DAEMON", "1"},
              {"TESSARIN_RECONCILE_INTERVAL", "0"}};
  fs::path exe = testkit::tessarin_binary();
  if (root) {
    for (const fs::path& top : {project, home.path()}) {
      ASSERT_EQ(::chown(top.c_str(), kUser, kUser), 0);
      for (const auto& e : fs::recursive_directory_iterator(top))
        ASSERT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0);
    }
    testkit::ProcessOptions probe;
    probe.args = {"--reuid", std::to_string(kUser), "--regid",   std::to_string(kUser), "--clear-groups", "/bin/sh",
                  "-c",      "test -x \"$0\"",      exe.string()};
    if (testkit::run_process(kSetpriv, probe).exit_code != 0) GTEST_SKIP() << "the binary is out of the user's reach";
    opts.args = {"--reuid", std::to_string(kUser), "--regid", std::to_string(kUser), "--clear-groups", exe.string()};
    exe = kSetpriv;
  }
  const auto set_modes = [&](std::size_t step) {
    for (const Row& r : rows) ASSERT_EQ(::chmod((project / "src" / r.folder).c_str(), r.modes[step]), 0);
  };
  set_modes(0);

  testkit::StdioSession s(exe, opts);
  const nlohmann::json search = {{"query", "ACCESSTOKEN"}, {"include_tests", true}, {"limit", 100}};
  ASSERT_NE(s.call_when_loaded("search_text", {{"query", "main"}}).find("src/main.c"), std::string::npos);
  for (std::size_t step = 0; step < rows.front().modes.size(); ++step) {
    if (step > 0) set_modes(step);
    // What each folder's files should show now; asked until they do.
    const auto mismatches = [&](const std::string& answer) {
      std::string wrong;
      for (const Row& r : rows) {
        const bool want = r.modes[step] == kOpen;
        for (const char* file : {"/top.c", "/inner/deep.c"}) {
          const std::string path = std::string("src/") + r.folder + file;
          if ((answer.find(path) != std::string::npos) != want) wrong += path + (want ? " missing; " : " listed; ");
        }
      }
      return wrong;
    };
    const auto settled = s.call_until("search_text", search, mismatches);
    EXPECT_EQ(settled.wrong, "") << "step " << step << ":\n" << settled.answer;
  }
  set_modes(rows.front().modes.size() - 1);
}

}  // namespace
}  // namespace tessarin::watcher
