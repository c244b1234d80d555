// Edits of a file that has another name (a hard link, inside the project or
// outside it), through the built executable: the other name keeps the old
// bytes, and the tee snapshot keeps them too, whatever is later saved
// through that other name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "support/git_repo.h"
#include "support/line_process.h"
#include "support/stdio_session.h"
#include "support/support.h"
#include "tools/edit/python_pair_edits.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;

const std::string kBefore = "def f():\n    return 1\n";

std::string read(const fs::path& p) {
  auto bytes = platform::read_file(p);
  return bytes ? *bytes : std::string("<unreadable>");
}

// The snapshot paths an answer names, relative to the project.
std::vector<std::string> snapshots_named(const std::string& answer) {
  static const std::regex line("Tee snapshot: `([^`]+)` preserves");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(answer.begin(), answer.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

TEST(LinkedFileTeeE2e, ASaveThroughAnotherNameLeavesTheSnapshotAsItWas) {
  const std::vector<testkit::PythonPairEdit> cases = testkit::python_pair_edits();
  for (const testkit::PythonPairEdit& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir tmp, home;
    const fs::path base = fs::canonical(tmp.path());
    const fs::path repo = base / "repo";
    const fs::path outside = base / "outside";
    testkit::GitRepo git(repo);
    git.commit_files({{"src/a.py", kBefore}, {"src/b.py", kBefore}}, "start", 1700000000);
    fs::create_directories(outside);
    // Each file's other name lies outside the project.
    for (const std::string& f : c.files) {
      const fs::path other = outside / fs::path(f).filename();
      fs::copy_file(repo / f, other);
      fs::remove(repo / f);
      fs::create_hard_link(other, repo / f);
    }
    testkit::StdioSession s(testkit::tessarin_binary(), testkit::local_session_options(repo, home.path()));
    ASSERT_EQ(s.call_when_loaded("get_symbol", {{"path", "src/a.py"}, {"name", "f"}}).rfind("def f():", 0), 0u);

    const std::string answer = s.call(c.tool, c.arguments);
    const std::vector<std::string> snapshots = snapshots_named(answer);
    ASSERT_EQ(snapshots.size(), c.files.size()) << answer;
    for (const std::string& f : c.files) {
      EXPECT_EQ(read(repo / f), "def f():\n    return 2\n") << f;
      EXPECT_EQ(read(outside / fs::path(f).filename()), kBefore) << f;
      // The user goes on with the other name, saving it in place.
      std::ofstream(outside / fs::path(f).filename(), std::ios::app) << "# later notes\n";
    }
    for (const std::string& snapshot : snapshots) EXPECT_EQ(read(repo / snapshot), kBefore) << snapshot;
    EXPECT_EQ(s.process().finish().exit_code, 0) << s.process().err();
  }
}

}  // namespace
}  // namespace tessarin::tools
