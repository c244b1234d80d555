// Edits of a git tree's .gitignore while a session runs, through the built
// binary: a folder the rules no longer leave out is followed from then on
// (files made in it later, in new subfolders too, are indexed, and removed
// ones leave), and one they now leave out is no longer followed, as a
// fresh session on the same tree would list them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/git_repo.h"
#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::watcher {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so a step can name a file in a folder that does not exist yet.
// An existing file is truncated, which is how the steps replace a whole .gitignore. The stream is
// a temporary, so the file is closed before the function returns.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The shared IGNORETOKEN prefix lets one query find every candidate. main.c does not carry it, so
// it never shows up in that answer.
std::string source(const std::string& name) { return "int IGNORETOKEN_" + name + "(void) { return 1; }\n"; }

TEST(IgnoreEditsE2e, AFolderTheRulesNoLongerLeaveOutIsFollowedAndOneTheyNowLeaveOutIsNot) {
  if (testkit::find_on_path("git").empty()) GTEST_SKIP() << "git is needed";
  testkit::TempDir tmp, home;
  testkit::GitRepo repo(tmp.path() / "repo");
  // Links in the temporary path are resolved once here, so the paths written below and the
  // session's working folder have the same spelling.
  const fs::path root = fs::canonical(repo.dir());
  write(root / ".gitignore", "src/gen/\n");
  write(root / "src/main.c", "int main(void) { return 0; }\n");
  write(root / "src/gen/a.c", source("a"));
  write(root / "src/gen/deep/b.c", source("b"));
  write(root / "src/kept/k.c", source("k"));
  // The rule is already on disk, so git leaves src/gen out of the commit and its files stay
  // untracked. Later steps change only the working tree and commit nothing.
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "tree"});

  // Each step changes the tree; then the files listed are exactly `listed`.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> listed;
  };
  // Only these paths are compared with the answer. A file added in a new step has to be listed
  // here too, or its presence goes unchecked.
  const std::vector<std::string> candidates = {"src/gen/a.c",        "src/gen/deep/b.c",   "src/gen/c.c",
                                               "src/gen/new/in/d.c", "src/gen/new/in/e.c", "src/gen/new/in/f.c",
                                               "src/kept/k.c",       "src/kept/n.c",       "src/kept/m.c"};
  // e.c is included although it was made while its folder was left out: it has to come in once the
  // nested rule is gone. a.c is absent because an earlier step removed it.
  const std::vector<std::string> gen_now = {"src/gen/deep/b.c", "src/gen/c.c", "src/gen/new/in/d.c",
                                            "src/gen/new/in/e.c", "src/gen/new/in/f.c"};
  // Takes the first list by value, so gen_now stays as it is for the later step that uses it
  // alone. The order of the joined list does not matter, since it is only searched.
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The steps build on each other and cannot be reordered: each list describes the tree after all
  // changes up to that point.
  const std::vector<Step> steps = {
      {"nothing yet", [] {}, {"src/kept/k.c"}},
      {"the folder's rule removed",
       [&] { write(root / ".gitignore", "\n"); },
       {"src/gen/a.c", "src/gen/deep/b.c", "src/kept/k.c"}},
      {"files made in it and in a new folder below it",
       [&] {
         write(root / "src/gen/c.c", source("c"));
         write(root / "src/gen/new/in/d.c", source("d"));
       },
       {"src/gen/a.c", "src/gen/deep/b.c", "src/gen/c.c", "src/gen/new/in/d.c", "src/kept/k.c"}},
      {"a file removed from it",
       [&] { fs::remove(root / "src/gen/a.c"); },
       {"src/gen/deep/b.c", "src/gen/c.c", "src/gen/new/in/d.c", "src/kept/k.c"}},
      {"a nested ignore file leaves out a folder below it, and a file made there",
       [&] {
         write(root / "src/gen/.gitignore", "new/\n");
         // Gives the watcher time to take in the new rule, so that e.c is made in a folder already
         // left out. Without the pause both changes could be handled together, which is a
         // different case.
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         write(root / "src/gen/new/in/e.c", source("e"));
       },
       {"src/gen/deep/b.c", "src/gen/c.c", "src/kept/k.c"}},
      {"the nested ignore file removed, and a file made there",
       [&] {
         fs::remove(root / "src/gen/.gitignore");
         // The same pause the other way round: f.c should be made once the folder is followed
         // again, while e.c has to be found without a new change to it.
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         write(root / "src/gen/new/in/f.c", source("f"));
       },
       with(gen_now, {"src/kept/k.c"})},
      {"another folder left out, and a file made in it",
       [&] {
         write(root / ".gitignore", "src/kept/\n");
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         write(root / "src/kept/n.c", source("n"));
       },
       gen_now},
      {"the first rule back, saved through a rename",
       [&] {
         // The rename puts a new file under the name .gitignore instead of writing to the old one.
         // Its content also replaces the src/kept/ rule, so k.c, n.c and m.c are expected and all
         // of src/gen goes.
         write(root / ".gitignore.tmp", "src/gen/\n");
         fs::rename(root / ".gitignore.tmp", root / ".gitignore");
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         write(root / "src/kept/m.c", source("m"));
       },
       {"src/kept/k.c", "src/kept/n.c", "src/kept/m.c"}},
  };

  testkit::ProcessOptions opts;
  opts.cwd = root;
  // No periodic sweep: only the watcher can bring the index up to date.
  opts.env = {{"TESSARIN_HOME", home.path().string()},
              {"HOME", home.path().string()},
              {"TESSARIN_NO_DAEMON", "1"},
              {"TESSARIN_RECONCILE_INTERVAL", "0"}};
  testkit::StdioSession s(testkit::tessarin_binary(), opts);
  // Waits for the first load, so the first step tests a finished index and not one still filling.
  ASSERT_NE(s.call_when_loaded("search_text", {{"query", "main"}}).find("src/main.c"), std::string::npos);
  // Test, generated and vendor files are asked for and the limit is far above the nine candidates,
  // so a path should not be missing because the query itself filtered or cut it.
  const nlohmann::json search = {{"query", "IGNORETOKEN"},
                                 {"include_tests", true},
                                 {"include_generated", true},
                                 {"include_vendor", true},
                                 {"limit", 100}};
  for (const Step& step : steps) {
    step.change();
    // Checks both directions: a wanted path that is absent and an unwanted one that is present
    // each add a note. No notes means the answer fits the step.
    const auto mismatches = [&](const std::string& answer) {
      std::string wrong;
      for (const std::string& path : candidates) {
        const bool want = std::find(step.listed.begin(), step.listed.end(), path) != step.listed.end();
        // The newline makes the path end its line, so a mention of it in the middle of a line does
        // not count as listed.
        if ((answer.find(path + "\n") != std::string::npos) != want)
          wrong += path + (want ? " missing; " : " listed; ");
      }
      return wrong;
    };
    const auto settled = s.call_until("search_text", search, mismatches);
    // EXPECT lets the later steps run after a failure. As the steps build on each other, the first
    // one reported is the one to look at.
    EXPECT_EQ(settled.wrong, "") << step.what << ":\n" << settled.answer;
  }
}

}  // namespace
}  // namespace tessarin::watcher
