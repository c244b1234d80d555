// An edit routed into a linked worktree lists the worktrees with `git`; the
// `git` that runs is never one the repository holds, whatever the user's
// PATH says: an empty or relative entry (the working folder, which is the
// project) and an absolute folder inside the project are passed over, and
// the system's `git` answers instead. Through the built executable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "support/git_repo.h"
#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;

TEST(RepositoryGitE2e, APlantedGitIsNeverRunWhateverPathHolds) {
  const char* system_path = std::getenv("PATH");
  ASSERT_NE(system_path, nullptr);
  struct Row {
    const char* name;
    std::string path;  // the project folder stands for "{P}"
  };
  const std::string rest = std::string(":") + system_path;
  const Row rows[] = {
      {"EmptyEntryFirst", rest},
      {"EmptyEntryBetween", "/nonexistent::" + std::string(system_path)},
      {"Dot", "." + rest},
      {"RelativeFolder", "bin" + rest},
      {"AbsoluteFolderInside", "{P}/bin" + rest},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testkit::TempDir tmp, home, marks;
    testkit::GitRepo repo(tmp.path() / "main");
    repo.commit_files({{"src/a.c", "int f(void) {\n  return 1;\n}\n"}}, "one", 1700000000);
    const fs::path linked = tmp.path() / "linked";
    repo.git({"worktree", "add", "-q", linked.string()});
    const fs::path project = fs::canonical(repo.dir());
    fs::create_directories(project / "bin");
    // Each planted copy leaves a mark when it runs, then claims the worktree
    // so that a routed edit would not tell it from the real one.
    const std::string body =
        "#!/bin/sh\ntouch " + (marks.path() / "ran").string() + "\necho 'worktree " + linked.string() + "'\n";
    for (const char* rel : {"git", "bin/git"}) {
      std::ofstream(project / rel) << body;
      fs::permissions(project / rel, fs::perms::owner_all);
    }
    std::string path = r.path;
    if (auto at = path.find("{P}"); at != std::string::npos) path.replace(at, 3, project.string());

    testkit::ProcessOptions opts;
    opts.cwd = project;
    opts.env = {{"TESSARIN_HOME", home.path().string()}, {"TESSARIN_NO_DAEMON", "1"}, {"PATH", path}};
    testkit::StdioSession s(testkit::tessarin_binary(), opts);
    ASSERT_NE(s.call_when_loaded("search_symbols", {{"query", "f"}}).find("src/a.c"), std::string::npos);
    // A folder that is no worktree: the system's git says so.
    const std::string refused = s.call("edit_within_symbol", {{"path", "src/a.c"},
                                                              {"name", "f"},
                                                              {"old_text", "return 1"},
                                                              {"new_text", "return 2"},
                                                              {"working_directory", marks.path().string()}});
    EXPECT_NE(refused.find("WorkingDirectoryNotARecognizedWorktree"), std::string::npos) << refused;
    // The linked worktree: listed by the system's git and written there.
    const std::string routed = s.call("edit_within_symbol", {{"path", "src/a.c"},
                                                             {"name", "f"},
                                                             {"old_text", "return 1"},
                                                             {"new_text", "return 2"},
                                                             {"working_directory", linked.string()}});
    EXPECT_EQ(platform::read_file(linked / "src/a.c").value(), "int f(void) {\n  return 2;\n}\n") << routed;
    EXPECT_EQ(platform::read_file(project / "src/a.c").value(), "int f(void) {\n  return 1;\n}\n");
    EXPECT_FALSE(fs::exists(marks.path() / "ran"));
  }
}

}  // namespace
}  // namespace tessarin::tools
