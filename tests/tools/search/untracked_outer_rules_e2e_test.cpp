// The untracked hint through the built binary while a rule file outside
// the tree changes: the exclude file of a linked worktree's repository
// (in its common git folder), the excludes file the repository's
// configuration names, and an ignore file above a root below the work
// tree. No watch sees their edits; once a rule there ignores an untracked
// file the hint no longer names it, and it names it again once the rule
// goes, as `git ls-files --others --exclude-standard` (the oracle) says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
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
  std::ofstream(path, std::ios::trunc) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UntrackedOuterRulesE2e, AnIgnoreRuleOutsideTheTreeTakesTheFileOutOfTheHintAndBack) {
  if (testkit::find_on_path("git").empty()) GTEST_SKIP() << "git is needed";
  struct Row {
    std::string name;
    // Makes the tree below `base` from `repo` (committed); returns the
    // folder the session opens, the root it indexes and the rule file.
    std::function<void(const testkit::GitRepo& repo, const fs::path& base, fs::path& open, fs::path& root,
                       fs::path& rules)>
        make;
  };
  const std::vector<Row> rows = {
      {"a linked worktree, its repository's exclude file",
       [](const testkit::GitRepo& repo, const fs::path& base, fs::path& open, fs::path& root, fs::path& rules) {
         open = root = base / "wt";
         repo.git({"worktree", "add", "-q", "-b", "side", root.string()});
         rules = repo.dir() / ".git/info/exclude";
       }},
      {"the excludes file the repository's configuration names",
       [](const testkit::GitRepo& repo, const fs::path& base, fs::path& open, fs::path& root, fs::path& rules) {
         open = root = repo.dir();
         rules = base / "excludes";
         write(rules, "");
         repo.git({"config", "core.excludesFile", rules.string()});
       }},
      {"a root below the work tree, the ignore file at the top",
       [](const testkit::GitRepo& repo, const fs::path&, fs::path& open, fs::path& root, fs::path& rules) {
         open = repo.dir();
         root = repo.dir() / "src";
         rules = repo.dir() / ".gitignore";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir tmp, home;
    const fs::path base = fs::canonical(tmp.path());
    testkit::GitRepo repo(base / "repo");
    repo.commit_files({{"src/a.c", "int a;\n"}, {"src/b.c", "int b;\n"}}, "one", 1700000000);
    fs::path open, root, rules;
    row.make(repo, base, open, root, rules);
    // Not a language the index reads: only the hint can name it.
    write(root / "notes.qqq", "kept\n");
    const auto untracked = [&] { return repo.git({"-C", root.string(), "ls-files", "-o", "--exclude-standard"}); };
    ASSERT_EQ(untracked(), "notes.qqq");

    testkit::StdioSession s(open, home.path());
    if (root != open) {
      ASSERT_NE(s.call_when_loaded("index_folder", {{"path", root.string()}}).find("Indexed"), std::string::npos);
    }
    const nlohmann::json query = {{"query", "*.qqq"}};
    const auto named = [](const std::string& answer) {
      return answer.find(kNamed) != std::string::npos ? std::string() : "the hint does not name notes.qqq";
    };
    const auto unnamed = [](const std::string& answer) {
      return answer.find("untracked file may match") == std::string::npos ? std::string() : "the hint names a file";
    };
    EXPECT_EQ(s.call_until("search_files", query, named).wrong, "");

    const std::string before = read(rules);
    write(rules, before + "*.qqq\n");
    ASSERT_EQ(untracked(), "");
    const auto ignored = s.call_until("search_files", query, unnamed);
    EXPECT_EQ(ignored.wrong, "") << ignored.answer;

    write(rules, before);
    ASSERT_EQ(untracked(), "notes.qqq");
    const auto back = s.call_until("search_files", query, named);
    EXPECT_EQ(back.wrong, "") << back.answer;
  }
}

}  // namespace
}  // namespace tessarin::tools::search_tools
