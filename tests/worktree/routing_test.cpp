/*
 * Checks how a write to an indexed file is redirected into a linked git worktree, when that is
 * refused, and how often git is started for it. The tests use real repositories: one helper builds
 * a main tree with a linked one and forms the requests, another puts a counting or misbehaving
 * `git` first on PATH. Error messages are mostly compared word for word, so a change of wording
 * fails here. The environment, the cached worktree listing and the listing timeout belong to the
 * whole process, so each test restores or clears what it relies on.
 */
#include "worktree/routing.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::worktree {
namespace {

namespace fs = std::filesystem;
using live_index::WriteRouteRequest;

// Sets a variable for one scope, or unsets it when given no value, and puts the earlier state back
// at the end, including "not set". Two of these on one variable must end in reverse order, as
// locals do.
struct Env {
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the change, because setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A `git` first on PATH that counts its runs, then runs the real one (or
// whatever `body` says).
struct FakeGit {
  // Declared before `path`, whose initializer needs the folder. Destruction runs the other way, so
  // PATH is restored before the folder goes.
  testkit::TempDir dir;
  Env path;
  // The real git is named by its full path, since a plain `git` would find this script again and
  // loop.
  explicit FakeGit(const std::string& body = "exec /usr/bin/git \"$@\"")
      : path("PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH")) {
    // The run is recorded before the body starts, so a run that hangs or fails is counted too.
    const fs::path script = dir.write("bin/git", "#!/bin/sh\necho run >> " + (dir.path() / "count").string() + "\n" +
                                                     body + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  int runs() const {
    // Without any run there is no count file; the open fails, the loop reads nothing and the
    // result is 0.
    std::ifstream in(dir.path() / "count");
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
};

struct Worktrees {
  testkit::TempDir tmp;
  testkit::GitRepo repo{tmp.path() / "main"};
  fs::path linked;
  Worktrees() {
    repo.commit_files({{"src/a.c", "int a;\n"}, {"src/b.c", "int b;\n"}}, "one", 1700000000);
    linked = tmp.path() / "linked";
    repo.git({"worktree", "add", "-q", linked.string()});
    // A listing cached by an earlier test would otherwise carry over and upset the run counts.
    clear_worktree_cache_for_testing();
  }
  // Only joins paths, so `rel` need not exist. A null `wd` asks for no routing.
  WriteRouteRequest request(const std::string& rel, std::optional<std::string> wd) const {
    return {rel, repo.dir() / rel, repo.dir(), std::move(wd)};
  }
};

TEST(WorktreePolicy, TheSwitchesValues) {
  // Case and surrounding blanks do not matter, and unset or empty allows routing. An unknown word
  // such as `enabled` refuses it, as does a byte that is not valid UTF-8.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {" TRUE ", true}, {"Yes", true}, {"explicit-call-time", true}, {"", true},
      {"explicit_call_time", true}, {"1", true}, {"0", false}, {"false", false}, {"off", false},
      {"no", false}, {"disabled", false}, {"enabled", false}, {"\xFF", false}};
  for (const auto& [value, allowed] : cases) {
    Env env("TESSARIN_WORKTREE_AWARE", value);
    EXPECT_EQ(worktree_routing_allowed(), allowed) << value.value_or("(unset)");
  }
}

TEST(WorktreeRouting, RoutesIntoALinkedWorktreeAndCachesTheListing) {
  Worktrees w;
  FakeGit git;
  Env policy("TESSARIN_WORKTREE_AWARE", std::nullopt);
  auto plain = route_to_worktree(w.request("src/a.c", std::nullopt));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->rerouted);
  EXPECT_EQ(plain->wrote_to, w.repo.dir() / "src/a.c");

  // Trailing slashes still name the indexed root itself, which needs neither a reroute nor a git
  // process.
  auto same = route_to_worktree(w.request("src/a.c", w.repo.dir().string() + "//"));
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_FALSE(same->rerouted);
  EXPECT_EQ(git.runs(), 0);

  auto routed = route_to_worktree(w.request("src/a.c", w.linked.string()));
  ASSERT_TRUE(routed.ok()) << routed.error().message();
  EXPECT_TRUE(routed->rerouted);
  EXPECT_EQ(routed->wrote_to, fs::canonical(w.linked) / "src/a.c");
  EXPECT_EQ(routed->indexed_path, fs::canonical(w.repo.dir()) / "src/a.c");
  EXPECT_EQ(git.runs(), 1);
  ASSERT_TRUE(route_to_worktree(w.request("src/b.c", w.linked.string())).ok());
  EXPECT_EQ(git.runs(), 1);  // a cache hit starts no process

  // A worktree made after the listing is found after one new listing.
  const fs::path later = w.tmp.path() / "later";
  w.repo.git({"worktree", "add", "-q", "-b", "later", later.string()});
  ASSERT_TRUE(route_to_worktree(w.request("src/a.c", later.string())).ok());
  EXPECT_EQ(git.runs(), 2);

  // A subfolder of a worktree is no worktree root.
  auto sub = route_to_worktree(w.request("src/a.c", (w.linked / "src").string()));
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().message(),
            fmt::format("WorkingDirectoryNotARecognizedWorktree: working_directory `{}` is not a recognized worktree "
                        "of `{}` \xE2\x80\x94 pass a path that is the root of a `git worktree list` entry, or omit to "
                        "write to the indexed root",
                        (fs::canonical(w.linked) / "src").string(), fs::canonical(w.repo.dir()).string()));
  // The subfolder is not in the cached listing, so it costs one fresh listing (2 to 3) before the
  // refusal.
  EXPECT_EQ(git.runs(), 3);

  // The file missing in the worktree.
  w.tmp.write("main/src/new.c", "x");
  auto missing = route_to_worktree(w.request("src/new.c", w.linked.string()));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            fmt::format("TargetFileMissing: target file `{}` does not exist \xE2\x80\x94 the worktree may be at a "
                        "commit where this file does not yet exist; check `git ls-tree HEAD <relative_path>` in the "
                        "worktree",
                        (fs::canonical(w.linked) / "src/new.c").string()));
}

TEST(WorktreeRouting, RefusalsAndFailures) {
  Worktrees w;
  {
    Env off("TESSARIN_WORKTREE_AWARE", "off");
    // The relative path comes back unchanged in the message: the policy refuses before the folder
    // is looked at.
    auto r = route_to_worktree(w.request("src/a.c", "relative/wd"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "WorktreeRoutingDisabledByPolicy: working_directory `relative/wd` requested worktree routing, but "
              "worktree routing is disabled by policy \xE2\x80\x94 unset TESSARIN_WORKTREE_AWARE or set it to "
              "`1`/`true`/`on` to allow explicit call-time routing");
    // The switch blocks only requests that name a working directory; a plain write still goes
    // through.
    EXPECT_TRUE(route_to_worktree(w.request("src/a.c", std::nullopt)).ok());
  }
  auto gone = route_to_worktree(w.request("src/a.c", "/no/such/dir"));
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().message().starts_with(
      "WorkingDirectoryNotARecognizedWorktree: working_directory `/no/such/dir` is not a recognized worktree of `"));

  WriteRouteRequest outside = w.request("src/a.c", w.linked.string());
  // The relative path stays valid, so the absolute path alone causes the refusal. Neither it nor a
  // counterpart exists, yet the error is not about a missing file.
  outside.absolute_path = w.tmp.path() / "elsewhere.c";
  auto out = route_to_worktree(outside);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(),
            fmt::format("PathOutsideIndexedRoot: indexed path `{}` is not under the indexed root `{}`",
                        (w.tmp.path() / "elsewhere.c").string(), fs::canonical(w.repo.dir()).string()));

  // A linked folder in the worktree would carry the write outside it.
  testkit::TempDir away;
  away.write("a.c", "outside\n");
  fs::create_directories(w.repo.dir() / "lnk");
  // `a.c` exists on both sides, in the worktree through the link, so the refusal comes from where
  // the target resolves and not from a missing file.
  w.tmp.write("main/lnk/a.c", "x");
  fs::create_symlink(away.path(), w.linked / "lnk");
  auto linked = route_to_worktree(w.request("lnk/a.c", w.linked.string()));
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message(),
            fmt::format("filesystem error: target `{}` resolves outside the worktree `{}`",
                        (fs::canonical(w.linked) / "lnk/a.c").string(), fs::canonical(w.linked).string()));
  // The same escape with the file itself as the link, inside an ordinary folder.
  fs::create_symlink(away.path() / "a.c", w.linked / "src" / "ln.c");
  w.tmp.write("main/src/ln.c", "x");
  EXPECT_FALSE(route_to_worktree(w.request("src/ln.c", w.linked.string())).ok());

  // A listing for one root does not answer for another.
  testkit::GitRepo other(w.tmp.path() / "other");
  other.commit_files({{"src/a.c", "o\n"}}, "o", 1700000000);
  // `linked` was recognized for the first repository above; the same folder must be refused when
  // the indexed root is another one.
  WriteRouteRequest foreign{"src/a.c", other.dir() / "src/a.c", other.dir(), w.linked.string()};
  auto f = route_to_worktree(foreign);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().message().starts_with("WorkingDirectoryNotARecognizedWorktree")) << f.error().message();

  // An indexed root that is no repository: git's exit status and message.
  testkit::TempDir plain;
  plain.write("x.c", "x");
  testkit::TempDir wd;
  auto notrepo = route_to_worktree({"x.c", plain.path() / "x.c", plain.path(), wd.path().string()});
  ASSERT_FALSE(notrepo.ok());
  EXPECT_TRUE(notrepo.error().message().starts_with("`git worktree list` failed: exit exit code: 128: fatal: "))
      << notrepo.error().message();
  {
    // PATH is replaced, not extended, so no git can be found. The request repeats the one above
    // and gets a different error, so the earlier failure was not kept as an answer.
    Env path("PATH", (wd.path() / "nothing-here").string());
    auto nogit = route_to_worktree({"x.c", plain.path() / "x.c", plain.path(), wd.path().string()});
    ASSERT_FALSE(nogit.ok());
    EXPECT_EQ(nogit.error().message(), "`git worktree list` failed: spawn failed: No such file or directory");
  }
}

TEST(WorktreeRouting, AHungGitIsKilledAtTheTimeout) {
  Worktrees w;
  // `exec` turns the shell into the sleep, so killing the started process leaves no sleeping child
  // behind.
  FakeGit git("exec sleep 30");
  set_worktree_list_timeout_for_testing(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto r = route_to_worktree(w.request("src/a.c", w.linked.string()));
  // Set back before the first assertion, because a failing ASSERT leaves the test and would keep
  // 300 ms for later ones.
  set_worktree_list_timeout_for_testing(std::chrono::seconds(5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "`git worktree list` failed: timed out after 300ms");
  // The bound lies between the 300 ms timeout and the 30 s sleep, so waiting for the sleep to end
  // would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The cache stayed empty: the next request lists again.
  FakeGit real;
  EXPECT_TRUE(route_to_worktree(w.request("src/a.c", w.linked.string())).ok());
}

}  // namespace
}  // namespace tessarin::worktree
