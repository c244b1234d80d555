/*
 * Checks how a project root is found from a start folder and which folders are refused as too
 * broad to load. Both answers depend on HOME, so each test first points it into its own temp
 * folder with HomeGuard and then builds the folders it needs.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "discovery/root.h"
#include "support/support.h"

using namespace tessarin;
using namespace tessarin::discovery;
namespace fs = std::filesystem;

namespace {
// Points HOME elsewhere for one scope and puts the old state back. `had` keeps an unset HOME apart
// from an empty one, so the destructor can unset it again.
struct HomeGuard {
  std::string old;
  bool had;
  explicit HomeGuard(const fs::path& home) {
    const char* h = std::getenv("HOME");
    had = h != nullptr;
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (had) old = h;
    setenv("HOME", home.c_str(), 1);
  }
  ~HomeGuard() {
    if (had) setenv("HOME", old.c_str(), 1);
    else unsetenv("HOME");
  }
};
}  // namespace

// The search climbs from the start folder to the first one with a .git entry: from proj/src/deep
// it passes src and stops at proj.
TEST(ProjectRoot, NearestRepositoryAboveStart) {
  testkit::TempDir dir;
  HomeGuard home(dir.path() / "home");
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "proj/.git");
  fs::create_directories(dir.path() / "proj/src/deep");
  EXPECT_EQ(find_project_root_from(dir.path() / "proj/src/deep"), dir.path() / "proj");
  // A ".git" file (linked worktree) counts too.
  dir.write("wt/.git", "gitdir: elsewhere\n");
  fs::create_directories(dir.path() / "wt/a");
  EXPECT_EQ(find_project_root_from(dir.path() / "wt/a"), dir.path() / "wt");
  // No marker anywhere: the start folder itself.
  fs::create_directories(dir.path() / "plain/x");
  EXPECT_EQ(find_project_root_from(dir.path() / "plain/x"), dir.path() / "plain/x");
}

// A .git in the home folder does not make it a project. From notes it is the only marker above, so
// the start folder is returned; starting at home itself there is nothing to fall back on.
TEST(ProjectRoot, HomeWithItsOwnGitIsSkipped) {
  testkit::TempDir dir;
  fs::path home_dir = dir.path() / "me";
  HomeGuard home(home_dir);
  fs::create_directories(home_dir / ".git");
  fs::create_directories(home_dir / "notes");
  EXPECT_EQ(find_project_root_from(home_dir / "notes"), home_dir / "notes");
  EXPECT_EQ(find_project_root_from(home_dir), std::nullopt);  // refused
}

TEST(TooBroad, Table) {
  testkit::TempDir dir;
  HomeGuard home(dir.path() / "me");
  fs::create_directories(dir.path() / "me");
  struct Case {
    fs::path path;
    bool broad;
  };
  // Most of the paths under the temp folder are never created, so they are judged by their text.
  // Names such as node_modules match in either case, and a folder below home is allowed although
  // home is not.
  const Case cases[] = {
      {"/", true},
      {"/usr/lib", true},
      {"/etc", true},
      {"/tmp", true},  // a temp folder directly on the root
      {"/var", true},
      {dir.path() / "tmp", false},  // deeper down it is fine
      {dir.path() / "me", true},    // the home folder
      {dir.path(), true},           // the folder that holds the home folders
      {dir.path() / "x/node_modules", true},
      {dir.path() / "x/.cargo", true},
      {dir.path() / "x/NODE_MODULES", true},
      {dir.path() / "me/work", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(is_too_broad_root(c.path), c.broad);
  }
  EXPECT_TRUE(is_drive_root("/"));
  EXPECT_FALSE(is_drive_root("/tmp"));
}
