#include "git/index_tree_cache.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::git {
namespace {

namespace fs = std::filesystem;

std::string hex(const std::optional<TreeId>& id) {
  if (!id) return "none";
  std::string out;
  for (std::uint8_t b : *id) out += fmt::format("{:02x}", b);
  return out;
}

std::string index_bytes(const fs::path& repo) {
  std::ifstream in(repo / ".git/index", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each case starts from a fresh two-commit repository whose index git wrote
// with a valid cached tree, changes it with git, and says what the cache
// must give: HEAD's tree, the tree git would write now, or none.
TEST(IndexTreeCache, NamesHeadsTreeOnlyWhileTheIndexHoldsExactlyIt) {
  struct Case {
    const char* what;
    std::function<void(testkit::GitRepo&, testkit::TempDir&)> change;
    const char* want;  // "head", "written" or "none"
  };
  const std::string long_path = [] {
    std::string d;
    for (int i = 0; i < 25; ++i) d += std::string(200, static_cast<char>('a' + i % 26)) + "/";
    return d + "deep.c";
  }();
  const std::vector<Case> cases = {
      {"as committed", [](auto&, auto&) {}, "head"},
      {"a staged change",
       [](auto& repo, auto& tmp) {
         tmp.write("a.c", "changed\n");
         repo.git({"add", "a.c"});
       },
       "none"},
      {"staged, then the index rewritten by write-tree",
       [](auto& repo, auto& tmp) {
         tmp.write("a.c", "changed\n");
         repo.git({"add", "a.c"});
         repo.git({"write-tree"});
       },
       "written"},
      {"intent to add",
       [](auto& repo, auto& tmp) {
         tmp.write("n.c", "n\n");
         repo.git({"add", "-N", "n.c"});
       },
       "none"},
      {"a conflict",
       [](auto& repo, auto&) {
         const std::string blob = repo.git({"hash-object", "-w", "--stdin"}, "x\n");
         repo.git({"update-index", "--index-info"}, fmt::format("100644 {0} 1\tz.c\n100644 {0} 2\tz.c\n", blob));
       },
       "none"},
      {"version 4 paths",
       [](auto& repo, auto&) {
         repo.git({"update-index", "--index-version", "4"});
         repo.git({"write-tree"});
       },
       "head"},
      {"extended flags (version 3)",
       [](auto& repo, auto&) {
         repo.git({"update-index", "--skip-worktree", "sub/b.c"});
         repo.git({"write-tree"});
       },
       "head"},
      {"a path longer than the length field, before others",
       [&long_path](auto& repo, auto&) {
         // Only in the index: no file system takes the path whole.
         const std::string blob = repo.git({"hash-object", "-w", "--stdin"}, "deep\n");
         repo.git({"update-index", "--add", "--cacheinfo", fmt::format("100644,{},{}", blob, long_path)});
         repo.git({"write-tree"});
       },
       "written"},
  };
  for (const Case& c : cases) {
    testkit::TempDir tmp;
    testkit::GitRepo repo(tmp.path());
    repo.commit_files({{"a.c", "a\n"}, {"sub/b.c", "b\n"}}, "one", 1700000000);
    repo.commit_files({{"sub/c.c", "c\n"}}, "two", 1700000100);
    c.change(repo, tmp);
    const auto got = cached_root_tree_of_file((tmp.path() / ".git/index").string());
    const std::string want = std::string(c.want) == "head"      ? repo.git({"rev-parse", "HEAD^{tree}"})
                             : std::string(c.want) == "written" ? repo.git({"write-tree"})
                                                                : "none";
    EXPECT_EQ(hex(got), want) << c.what;
  }
}

TEST(IndexTreeCache, RefusesWhatItCannotReadWhole) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  repo.commit_files({{"a.c", "a\n"}, {"sub/b.c", "b\n"}}, "one", 1700000000);
  const std::string bytes = index_bytes(tmp.path());
  ASSERT_NE(cached_root_tree(bytes), std::nullopt);
  for (std::size_t cut : {std::size_t{0}, std::size_t{11}, std::size_t{40}, bytes.size() / 2, bytes.size() - 21}) {
    EXPECT_EQ(cached_root_tree(std::string_view(bytes).substr(0, cut)), std::nullopt) << "cut at " << cut;
  }
  std::string other_version = bytes;
  other_version[7] = 5;
  EXPECT_EQ(cached_root_tree(other_version), std::nullopt);
  EXPECT_EQ(cached_root_tree_of_file((tmp.path() / "no-such-index").string()), std::nullopt);
}

}  // namespace
}  // namespace tessarin::git
