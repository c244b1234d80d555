// The untracked hint through the built binary in a repository with a
// submodule: the submodule's files, committed there or new, belong to
// another repository and are never named, while a new file of the
// superproject is, as `git ls-files --others --exclude-standard` (the
// oracle) lists them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/git_repo.h"
#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::tools::search_tools {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

TEST(UntrackedSubmoduleE2e, ASubmodulesFilesAreNeverNamedUntracked) {
  if (testkit::find_on_path("git").empty()) GTEST_SKIP() << "git is needed";
  testkit::TempDir tmp, home;
  const fs::path base = fs::canonical(tmp.path());
  testkit::GitRepo lib(base / "lib");
  // Not a language the index reads: only the hint can name them.
  lib.commit_files({{"s.c", "int s;\n"}, {"doc.zzz", "zqsubdocxq\n"}, {"deep/more.zzz", "zqsubdeepxq\n"}}, "lib",
                   1700000000);
  testkit::GitRepo top(base / "top");
  top.commit_files({{"m.c", "int m;\n"}}, "top", 1700000000);
  top.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.dir().string(), "libs/sub"});
  top.git({"commit", "-q", "-m", "sub"});
  write(top.dir() / "libs/sub/new.zzz", "zqsubnewxq\n");  // new in the submodule
  write(top.dir() / "top.zzz", "zqtopxq\n");              // new in the superproject
  ASSERT_EQ(top.git({"ls-files", "-o", "--exclude-standard"}), "top.zzz");

  testkit::StdioSession s(fs::canonical(top.dir()), home.path());
  const std::string files = s.call_when_loaded("search_files", {{"query", "*.zzz"}});
  EXPECT_NE(files.find("untracked file may match: 1 untracked path(s)"), std::string::npos) << files;
  EXPECT_NE(files.find("analyze_file_impact(\"top.zzz\""), std::string::npos) << files;
  const struct {
    const char* token;
    bool named;
  } texts[] = {{"zqsubdocxq", false}, {"zqsubdeepxq", false}, {"zqsubnewxq", false}, {"zqtopxq", true}};
  for (const auto& t : texts) {
    const std::string answer = s.call("search_text", {{"query", t.token}});
    EXPECT_EQ(answer.find("untracked file may match") != std::string::npos, t.named) << t.token << ":\n" << answer;
  }
}

}  // namespace
}  // namespace tessarin::tools::search_tools
