// Edits of ignore rules that live outside the watched tree (git's
// info/exclude) while a session runs, through the built binary: what they
// now leave out leaves the index and what they no longer leave out comes
// in, as a fresh session on the same tree would list them, though no
// watch sees the edit and no periodic sweep runs.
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

// Replaces the whole content, so each write to the exclude file drops the rule that was there
// before.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// One query for OUTERTOKEN finds every candidate, while main.c stays out of the answer and serves
// only to show that the load is done.
std::string source(const std::string& name) { return "int OUTERTOKEN_" + name + "(void) { return 1; }\n"; }

TEST(OuterRulesE2e, AnEditOfGitsExcludeFileChangesWhatTheLiveIndexLists) {
  if (testkit::find_on_path("git").empty()) GTEST_SKIP() << "git is needed";
  testkit::TempDir tmp, home;
  testkit::GitRepo repo(tmp.path() / "repo");
  const fs::path root = fs::canonical(repo.dir());
  write(root / "src/main.c", "int main(void) { return 0; }\n");
  write(root / "src/gen/a.c", source("a"));
  write(root / "src/gen/deep/b.c", source("b"));
  write(root / "src/other/c.c", source("c"));
  // Only main.c is added. Git's ignore rules do not apply to tracked files, so the files under
  // src/gen and src/other have to stay untracked for the exclude file to matter.
  repo.git({"add", "src/main.c"});
  repo.git({"commit", "-q", "-m", "tree"});
  const fs::path exclude = root / ".git/info/exclude";

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> listed;
  };
  const std::vector<std::string> candidates = {"src/gen/a.c", "src/gen/deep/b.c", "src/gen/n.c", "src/other/c.c"};
  // Each step starts from the tree the last one left. The step that makes n.c expects the same
  // list as before it; the file matters in the next step, where it must come in although it was
  // made while excluded.
  const std::vector<Step> steps = {
      {"nothing yet", [] {}, {"src/gen/a.c", "src/gen/deep/b.c", "src/other/c.c"}},
      {"a folder excluded", [&] { write(exclude, "src/gen/\n"); }, {"src/other/c.c"}},
      {"a file made in it", [&] { write(root / "src/gen/n.c", source("n")); }, {"src/other/c.c"}},
      {"another folder excluded instead, written through a rename",
       [&] {
         write(root / ".git/info/exclude.new", "src/other/\n");
         // The new file is written beside the old one and then takes its name. Both changes of
         // rule come at once: src/gen returns and src/other leaves.
         fs::rename(root / ".git/info/exclude.new", exclude);
       },
       {"src/gen/a.c", "src/gen/deep/b.c", "src/gen/n.c"}},
      {"the exclude file removed",
       [&] { fs::remove(exclude); },
       {"src/gen/a.c", "src/gen/deep/b.c", "src/gen/n.c", "src/other/c.c"}},
  };

  testkit::ProcessOptions opts;
  opts.cwd = root;
  // Both home variables point to a fresh folder, so the user's own git settings and excludes do
  // not mix with the rules under test.
  opts.env = {{"TESSARIN_HOME", home.path().string()},
              {"HOME", home.path().string()},
              {"TESSARIN_NO_DAEMON", "1"},
              {"TESSARIN_RECONCILE_INTERVAL", "0"}};
  testkit::StdioSession s(testkit::tessarin_binary(), opts);
  // The index must be loaded before the first edit, or an edit could be picked up by the initial
  // load and not by the running session.
  ASSERT_NE(s.call_when_loaded("search_text", {{"query", "main"}}).find("src/main.c"), std::string::npos);
  // The filters are opened and the limit is far above the four candidates, so a missing path
  // points to the ignore rules.
  const nlohmann::json search = {{"query", "OUTERTOKEN"},
                                 {"include_tests", true},
                                 {"include_generated", true},
                                 {"include_vendor", true},
                                 {"limit", 100}};
  for (const Step& step : steps) {
    step.change();
    // Reports wanted paths that are absent and unwanted ones that are present. The query is
    // repeated until neither is left, as the effect of an edit may take a while.
    const auto mismatches = [&](const std::string& answer) {
      std::string wrong;
      for (const std::string& path : candidates) {
        const bool want = std::find(step.listed.begin(), step.listed.end(), path) != step.listed.end();
        // Requires the path to end its line, so a longer text that merely contains it is not taken
        // for a listed file.
        if ((answer.find(path + "\n") != std::string::npos) != want)
          wrong += path + (want ? " missing; " : " listed; ");
      }
      return wrong;
    };
    const auto settled = s.call_until("search_text", search, mismatches);
    // The last answer is printed with the step's name, since the list of wrong paths alone does
    // not show what the index returned.
    EXPECT_EQ(settled.wrong, "") << step.what << ":\n" << settled.answer;
  }
}

}  // namespace
}  // namespace tessarin::watcher
