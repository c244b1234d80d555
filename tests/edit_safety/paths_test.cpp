/*
 * Pins down which paths count as being in a repository, using a real folder tree with links on
 * disk. Paths to existing files go through resolve_path_in_repo and come back with links resolved.
 * Paths about to be written go through resolve_edit_path, which accepts missing files and gives
 * back the path as spelled. Both are driven by tables that expect either a path or an error text,
 * and path_is_within is checked on plain text without a tree.
 */
#include "edit_safety/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/support.h"

namespace tessarin::edit_safety {
namespace {

namespace fs = std::filesystem;

// One real tree: base/repo (the root) beside base/repo-evil and base/outside,
// with links from the root out of it.
class PathTree : public ::testing::Test {
 protected:
  // The base is made canonical first because resolved results are compared with paths built from
  // it, and the temp folder may itself sit behind a link. The target of dangling.rs is never
  // created.
  void SetUp() override {
    base_ = fs::canonical(tmp_.path());
    root_ = base_ / "repo";
    tmp_.write("repo/lib.rs", "fn a() {}\n");
    tmp_.write("repo/src/main.rs", "fn main() {}\n");
    tmp_.write("repo-evil/x.rs", "evil\n");
    tmp_.write("outside/secret.rs", "secret\n");
    fs::create_symlink(base_ / "outside/secret.rs", root_ / "link_file.rs");
    fs::create_symlink(base_ / "outside", root_ / "link_dir");
    fs::create_symlink(root_ / "src", root_ / "inner_link");
    fs::create_symlink(base_ / "outside/nothing.rs", root_ / "dangling.rs");
  }
  testkit::TempDir tmp_;
  fs::path base_, root_;
};

std::string repeat(std::string_view part, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

std::string outside(const std::string& p) { return "path '" + p + "' is outside the repository"; }

TEST_F(PathTree, ResolvePathInRepo) {
  struct Row {
    std::string path;
    std::optional<fs::path> ok;  // relative to the root
    std::string error;           // when not ok; a prefix
  };
  const std::string abs_evil = (base_ / "repo-evil/x.rs").string();
  const std::string abs_inside = (root_ / "lib.rs").string();
  // An inner ".." is refused even where it would land inside, as in src/../lib.rs. The NUL row
  // gives its length, 6 + 1 + 7 = 14, because a plain literal would end at the NUL and become the
  // valid lib.rs.
  const Row rows[] = {
      {"lib.rs", fs::path("lib.rs"), ""},
      {"src/main.rs", fs::path("src/main.rs"), ""},
      {"./src/main.rs", fs::path("src/main.rs"), ""},
      {"inner_link/main.rs", fs::path("src/main.rs"), ""},  // a link that stays inside
      {abs_inside, fs::path("lib.rs"), ""},                  // an absolute path replaces the root
      {"src/../lib.rs", std::nullopt, outside("src/../lib.rs")},
      {"../repo-evil/x.rs", std::nullopt, outside("../repo-evil/x.rs")},
      {"../nowhere/at/all.rs", std::nullopt, outside("../nowhere/at/all.rs")},  // refused before any I/O
      {abs_evil, std::nullopt, outside(abs_evil)},                              // a text prefix of the root
      {"link_file.rs", std::nullopt, outside("link_file.rs")},
      {"link_dir/secret.rs", std::nullopt, outside("link_dir/secret.rs")},
      {"nope.rs", std::nullopt, "cannot resolve path 'nope.rs': No such file or directory"},
      {"dangling.rs", std::nullopt, "cannot resolve path 'dangling.rs': "},
      {std::string("lib.rs\0../../x", 14), std::nullopt, "cannot resolve path 'lib.rs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Result<fs::path> r = resolve_path_in_repo(root_, row.path);
    if (row.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, root_ / *row.ok);
    } else {
      ASSERT_FALSE(r.ok()) << r->string();
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // that leaves room for system error text.
      EXPECT_EQ(r.error().message().rfind(row.error, 0), 0u) << r.error().message();
    }
  }
  Result<fs::path> no_root = resolve_path_in_repo(base_ / "gone", "lib.rs");
  ASSERT_FALSE(no_root.ok());
  EXPECT_EQ(no_root.error().message(), "cannot resolve repo root: No such file or directory");
}

TEST_F(PathTree, ResolveEditPath) {
  struct Row {
    std::string path;
    std::optional<fs::path> ok;
  };
  // On Linux PATH_MAX is 4096 bytes. The 60000-fold rows are about 120000 bytes long; the last row
  // has 11 + 4080 = 4091, so it fits alone and passes the limit once joined to the root.
  const Row rows[] = {
      {"lib.rs", root_ / "lib.rs"},
      {"src/new.rs", root_ / "src/new.rs"},                  // does not exist yet
      {"brand/new/dir/file.rs", root_ / "brand/new/dir/file.rs"},
      {"inner_link/new.rs", root_ / "inner_link/new.rs"},    // its folder links inside
      {(root_ / "lib.rs").string(), std::nullopt},           // absolute, even when inside
      {"src/../lib.rs", std::nullopt},
      {"link_file.rs", std::nullopt},
      {"link_dir/new.rs", std::nullopt},       // missing, under a folder that links out
      {"link_dir/deeper/new.rs", std::nullopt},
      {"dangling.rs", std::nullopt},           // a link whose target is outside and missing
      {"brand//new/", root_ / "brand//new/"},
      {"link_dir//deeper//new.rs/", std::nullopt},
      // Far past PATH_MAX, tens of thousands of components: answered at once.
      {repeat("a/", 60000) + "x.rs", root_ / (repeat("a/", 60000) + "x.rs")},
      {"link_dir/" + repeat("a/", 60000), std::nullopt},
      {"inner_link/" + repeat("b/", 2040), root_ / ("inner_link/" + repeat("b/", 2040))},
  };
  for (const Row& row : rows) {
    // Cut to 64 bytes so that a failure in a long row does not print the whole path.
    SCOPED_TRACE(row.path.substr(0, 64));
    Result<fs::path> r = resolve_edit_path(root_, row.path);
    if (row.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Paths compare element by element: a doubled slash makes no difference here, while a
      // trailing slash counts as an empty last element.
      EXPECT_EQ(*r, *row.ok);
    } else {
      ASSERT_FALSE(r.ok()) << r->string();
      EXPECT_EQ(r.error().message(), outside(row.path));
    }
  }
  EXPECT_FALSE(resolve_edit_path(root_, std::string("lib.rs\0x", 8)).ok());
  // A NUL byte is an error of its own kind, so callers that test for the outside message must not
  // match it.
  EXPECT_FALSE(is_outside_repository_error(resolve_edit_path(root_, std::string("a\0b", 3)).error().message()));
  Result<fs::path> no_root = resolve_edit_path(base_ / "gone", "lib.rs");
  ASSERT_FALSE(no_root.ok());
  EXPECT_EQ(no_root.error().message(), "cannot resolve repo root: No such file or directory");
}

TEST(PathContainment, WholeComponents) {
  EXPECT_TRUE(path_is_within("/repo/a/b", "/repo"));
  EXPECT_TRUE(path_is_within("/repo", "/repo"));
  // The root "/" already ends in a separator, so a check that simply appended one would look for
  // "//" and miss.
  EXPECT_TRUE(path_is_within("/repo/a", "/"));
  EXPECT_FALSE(path_is_within("/repo-evil/x", "/repo"));
  EXPECT_FALSE(path_is_within("/rep", "/repo"));
  EXPECT_FALSE(path_is_within("/other/repo", "/repo"));
}

}  // namespace
}  // namespace tessarin::edit_safety
