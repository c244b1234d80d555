// Untracked, unindexed files of a real repository made with the git CLI.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "live_index/build/load.h"
#include "live_index/version/shared_index.h"
#include "runtime/runtime.h"
#include "support/git_repo.h"
#include "support/support.h"
#include "tools/search/untracked.h"
#include "watcher/start_watcher.h"
#include "watcher/status.h"

namespace tessarin::tools::search_tools {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

struct Repo {
  testkit::TempDir tmp;
  testkit::GitRepo git{tmp.path() / "repo"};
  fs::path dir() const { return git.dir(); }
  void write(const std::string& rel, const std::string& text = "x\n") const { tmp.write("repo/" + rel, text); }
  Repo() {
    write(".git/info/exclude", ".git-test-home/\n");
    write(".gitignore", "*.log\nbuild/\n");
    write("src/lib.rs", "pub fn a() {}\n");
    git.git({"add", "."});
    git.git({"commit", "-q", "-m", "init"});
  }
};

// A repository with one untracked note, and a server's listing of it.
struct ListedRepo {
  Repo r;
  ToolContext server = new_tool_context("p", nullptr, r.dir(), nullptr);
  runtime::Runtime rt{1};
  const live_index::LiveIndex empty = live_index::new_empty_live_index();
  ListedRepo() { r.write("notes/a.txt"); }
  Paths operator()() { return rt.block_on(list_untracked_unindexed_files(server, empty)); }
};

TEST(UntrackedFiles, NewUnstagedUnignoredFilesOnlyInByteOrder) {
  Repo r;
  r.write("src/new.rs");
  r.write("Zed.txt");
  r.write("fresh/deep/nested.py");  // inside an untracked folder
  r.write("debug.log");             // ignored
  r.write("build/out.rs");          // ignored folder
  r.write("staged.rs");
  r.git.git({"add", "staged.rs"});
  r.write("src/lib.rs", "pub fn a() {}\npub fn b() {}\n");  // modified, tracked
  EXPECT_EQ(list_untracked_files(r.dir()), (Paths{"Zed.txt", "fresh/deep/nested.py", "src/new.rs"}));
  // Discovery works from a folder inside the working tree as well; the
  // paths are then relative to that folder.
  EXPECT_EQ(list_untracked_files(r.dir() / "src"), (Paths{"new.rs"}));
}

// Git's paths are looked up in byte order: names that sort apart by case,
// by a byte below or above '/', by a space or by a multi-byte letter, each
// tracked beside an untracked neighbour, from the root and from a folder.
TEST(UntrackedFiles, TrackedNeighboursInEveryByteOrderStayTracked) {
  Repo r;
  const Paths tracked = {"A.rs", "a.rs", "a-b.rs", "a/b.rs", "a b.rs", "\xc3\xa9.rs", "Z/y.rs", "z.rs", "src/a+b.rs",
                         "src/a.b.rs", "src/a/b.rs", "src/\xc3\xa9t\xc3\xa9.rs"};
  const Paths untracked = {"B.rs", "a-c.rs", "a/c.rs", "a c.rs", "\xc3\xa9\xc3\xa9.rs", "Z/x.rs", "src/a,b.rs",
                           "src/a/a.rs", "src/\xc3\xa9.rs"};
  for (const std::string& p : tracked) r.write(p);
  r.git.git({"add", "."});
  r.git.git({"commit", "-q", "-m", "neighbours"});
  for (const std::string& p : untracked) r.write(p);
  Paths want = untracked;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(list_untracked_files(r.dir()), want);
  Paths below;
  for (const std::string& p : want)
    if (p.starts_with("src/")) below.push_back(p.substr(4));
  EXPECT_EQ(list_untracked_files(r.dir() / "src"), below);
}

TEST(UntrackedFiles, LinksAreDroppedAndARootBelowTheWorkdirKeepsItsOwnPaths) {
  Repo r;
  testkit::TempDir outside;
  outside.write("secret.txt", "secret\n");
  r.write("sub/own.rs");
  r.write("other/not_mine.rs");
  fs::create_symlink(outside.path() / "secret.txt", r.dir() / "sub" / "leak.txt");
  fs::create_symlink(outside.path(), r.dir() / "dirlink");
  EXPECT_EQ(list_untracked_files(r.dir()), (Paths{"other/not_mine.rs", "sub/own.rs"}));
  EXPECT_EQ(list_untracked_files(r.dir() / "sub"), (Paths{"own.rs"}));
}

TEST(UntrackedFiles, NoRepositoryOrBrokenRepositoryGivesNothing) {
  testkit::TempDir plain;
  plain.write("a.rs", "fn a() {}\n");
  // A folder outside any repository (the temp dir is not inside one).
  EXPECT_EQ(list_untracked_files(plain.path()), Paths{});
  EXPECT_EQ(list_untracked_files(plain.path() / "missing"), Paths{});
  Repo r;
  r.write("u.rs");
  // A corrupt index makes the status query fail: silently empty.
  r.write(".git/index", "garbage");
  EXPECT_EQ(list_untracked_files(r.dir()), Paths{});
}

TEST(UntrackedFiles, ServerListLeavesOutWhatTheIndexHolds) {
  Repo r;
  r.write("src/late.rs", "pub fn late() {}\n");
  r.write("src/seen.rs", "pub fn seen() {}\n");
  auto loaded = live_index::load_project(r.dir());
  ASSERT_TRUE(loaded.ok());
  // Written after the load: the index does not hold it.
  r.write("src/after.rs", "pub fn after() {}\n");
  runtime::Runtime rt(1);
  auto server = new_tool_context("p", nullptr, r.dir(), nullptr);
  server.shared_index = *loaded;
  server.blocking = &rt.blocking();
  const auto held = live_index::load_live_index(**loaded);
  EXPECT_EQ(rt.block_on(list_untracked_unindexed_files(server, *held)), (Paths{"src/after.rs"}));
  server.blocking = nullptr;  // no pool: the walk runs on the calling task
  EXPECT_EQ(rt.block_on(list_untracked_unindexed_files(server, *held)), (Paths{"src/after.rs"}));
  // The version the answer came from decides, not the one published now.
  const auto before_load = live_index::new_empty_live_index();
  EXPECT_EQ(rt.block_on(list_untracked_unindexed_files(server, before_load)),
            (Paths{"src/after.rs", "src/late.rs", "src/seen.rs"}));
}

TEST(UntrackedFiles, ListingMatchesGitAndIsKeptWhileTheWatcherSeesNoChange) {
  Repo r;
  r.write("notes/a.txt");
  r.write("notes/deep/b.md");
  r.write("c.rs");
  r.write("skip.log");
  const auto git_others = [&r] {
    const std::string out = r.git.git({"ls-files", "--others", "--exclude-standard"});
    Paths paths;
    std::size_t from = 0;
    while (from < out.size()) {
      const std::size_t end = std::min(out.find('\n', from), out.size());
      const std::string path = out.substr(from, end - from);
      from = end + 1;
      // The project's walk leaves hidden entries out, untracked or not.
      if (path.starts_with('.') || path.find("/.") != std::string::npos) continue;
      paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  EXPECT_EQ(list_untracked_files(r.dir()), git_others());

  // A kept listing follows the tree with no watcher event: files added and
  // removed in old and new folders, staging, and ignore rules edited.
  auto server = new_tool_context("p", nullptr, r.dir(), nullptr);
  runtime::Runtime rt(1);
  const auto empty = live_index::new_empty_live_index();
  const auto listed = [&] { return rt.block_on(list_untracked_unindexed_files(server, empty)); };
  EXPECT_EQ(listed(), git_others());
  const std::vector<std::function<void()>> changes = {
      [&] { r.write("notes/deep/late.txt"); },        [&] { r.write("fresh/dir/new.txt"); },
      [&] { fs::remove(r.dir() / "notes/a.txt"); },   [&] { r.git.git({"add", "c.rs"}); },
      [&] { r.write("notes/.gitignore", "*.md\n"); }, [&] { r.write("notes/.gitignore", "*.txt\n"); },
      [&] { r.write(".gitignore", "build/\n"); },     [&] { fs::rename(r.dir() / "fresh", r.dir() / "moved"); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    EXPECT_EQ(listed(), git_others()) << "change " << i;
    EXPECT_EQ(listed(), git_others()) << "change " << i << ", again";
  }
  server.watcher_status->tree_generation.fetch_add(1);
  EXPECT_EQ(listed(), git_others());
}


// With the watcher's probe the tree's stamps are not looked at while it is
// quiet; a change still reaches the very next listing, from the watcher's
// journal: the listing made before the watcher came is handed over to it,
// and no change walks the tree again.
TEST(UntrackedFiles, AWatchedTreeIsTrustedWhileQuietAndFollowedAtOnce) {
  ListedRepo listed;
  Repo& r = listed.r;
  ToolContext& server = listed.server;
  const std::uint64_t walks = untracked_walk_count();
  EXPECT_EQ(listed(), (Paths{"notes/a.txt"}));  // before the watcher
  EXPECT_EQ(untracked_walk_count(), walks + 1);
  auto started = watcher::start_watcher(r.dir(), 50);
  ASSERT_TRUE(std::holds_alternative<watcher::WatcherSession>(started));
  auto& session = std::get<watcher::WatcherSession>(started);
  server.watcher_status->set_activity(session.activity());
  EXPECT_EQ(listed(), (Paths{"notes/a.txt"}));
  EXPECT_EQ(listed(), (Paths{"notes/a.txt"}));
  const std::vector<std::pair<std::function<void()>, Paths>> changes = {
      {[&] { r.write("notes/b.txt"); }, {"notes/a.txt", "notes/b.txt"}},
      {[&] { r.write("fresh/dir/c.txt"); }, {"fresh/dir/c.txt", "notes/a.txt", "notes/b.txt"}},
      {[&] { r.write("fresh/dir/d.log"); }, {"fresh/dir/c.txt", "notes/a.txt", "notes/b.txt"}},
      {[&] { r.write("fresh/.gitignore", "*.txt\n"); }, {"notes/a.txt", "notes/b.txt"}},
      {[&] { fs::rename(r.dir() / "notes", r.dir() / "moved"); }, {"moved/a.txt", "moved/b.txt"}},
      {[&] { r.git.git({"add", "moved/a.txt"}); }, {"moved/b.txt"}},  // git's index, outside the tree
      {[&] { fs::remove(r.dir() / "fresh/.gitignore"); }, {"fresh/dir/c.txt", "moved/b.txt"}},
      {[&] { fs::remove_all(r.dir() / "fresh"); }, {"moved/b.txt"}},
      {[&] { r.write("moved/deep/er/e.txt"); }, {"moved/b.txt", "moved/deep/er/e.txt"}},
      {[&] { r.write("moved/.gitignore", "deep/\n"); }, {"moved/b.txt"}},
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i].first();
    EXPECT_EQ(listed(), changes[i].second) << "change " << i;
    EXPECT_EQ(listed(), changes[i].second) << "change " << i << ", again";
  }
  EXPECT_EQ(untracked_walk_count(), walks + 1);
}

// A closed project's kept listing goes with it; another project's stays.
TEST(UntrackedFiles, AForgottenProjectsListingIsGoneAndOthersStay) {
  Repo closing, other;
  closing.write("notes/a.txt");
  other.write("notes/b.txt");
  auto closing_server = new_tool_context("p", nullptr, closing.dir(), nullptr);
  auto other_server = new_tool_context("q", nullptr, other.dir(), nullptr);
  runtime::Runtime rt(1);
  const auto empty = live_index::new_empty_live_index();
  const auto listed = [&](const ToolContext& server) { return rt.block_on(list_untracked_unindexed_files(server, empty)); };
  EXPECT_EQ(listed(closing_server), (Paths{"notes/a.txt"}));
  EXPECT_EQ(listed(other_server), (Paths{"notes/b.txt"}));
  const std::uint64_t walks = untracked_walk_count();
  EXPECT_EQ(listed(closing_server), (Paths{"notes/a.txt"}));  // kept
  EXPECT_EQ(untracked_walk_count(), walks);
  forget_untracked_listing(closing_server.watcher_status.get());
  forget_untracked_listing(nullptr);  // nothing to forget
  EXPECT_EQ(listed(other_server), (Paths{"notes/b.txt"}));
  EXPECT_EQ(untracked_walk_count(), walks) << "another project's listing was dropped";
  EXPECT_EQ(listed(closing_server), (Paths{"notes/a.txt"}));
  EXPECT_EQ(untracked_walk_count(), walks + 1) << "the forgotten listing was still kept";
}

// A watcher that is slow to read what changed (a busy machine) is waited
// for, not walked around: the change is listed from its journal once it
// reads. Only one that stays behind past the wait costs a walk, whose
// listing is as right. The watcher resumes on a timer while the listing
// waits under a bound no scheduler delay reaches, or only once the
// listing (under the usual bound) has answered.
TEST(UntrackedFiles, AWatcherSlowToReadIsWaitedForRatherThanWalkedAround) {
  struct Row {
    std::chrono::milliseconds wait;
    std::optional<std::chrono::milliseconds> resumes_after;  // none: after the listing
    std::uint64_t walks;
  };
  const Row rows[] = {{std::chrono::seconds(60), std::chrono::milliseconds(120), 0},
                      {std::chrono::milliseconds(250), std::nullopt, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.walks);
    const auto usual = set_journal_wait_for_testing(row.wait);
    ListedRepo listed;
    Repo& r = listed.r;
    watcher::InotifyOptions o;
    o.pause_reading_for_testing = std::make_shared<std::atomic<bool>>(false);
    auto started = watcher::start_watcher(r.dir(), 50, o);
    ASSERT_TRUE(std::holds_alternative<watcher::WatcherSession>(started));
    listed.server.watcher_status->set_activity(std::get<watcher::WatcherSession>(started).activity());
    EXPECT_EQ(listed(), (Paths{"notes/a.txt"}));
    EXPECT_EQ(listed(), (Paths{"notes/a.txt"}));  // handed over to the watcher
    o.pause_reading_for_testing->store(true);
    usleep(60000);  // the thread has stopped reading
    const std::uint64_t walks = untracked_walk_count();
    r.write("notes/b.txt");
    std::jthread resume;
    if (row.resumes_after) {
      resume = std::jthread([&] {
        std::this_thread::sleep_for(*row.resumes_after);
        o.pause_reading_for_testing->store(false);
      });
    }
    EXPECT_EQ(listed(), (Paths{"notes/a.txt", "notes/b.txt"}));
    EXPECT_EQ(untracked_walk_count(), walks + row.walks);
    o.pause_reading_for_testing->store(false);
    set_journal_wait_for_testing(usual);
  }
}

// The listing made ahead (beside the load) serves the first miss without a
// walk, after a look at its folders; a file made before any watcher came is
// found by that look, and once one attaches its job looks at the folders and
// hands the listing over; a watcher that gave up leaves the misses to look
// at the folders.
TEST(UntrackedFiles, AListingMadeAheadIsLookedAtOnceAWatcherAttaches) {
  runtime::BlockingPool pool(2);  // outlives the listeners that use it
  const auto wait_walks = [](std::uint64_t n) {
    for (int i = 0; i < 1000 && untracked_walk_count() < n; ++i) usleep(10000);
    return untracked_walk_count();
  };
  runtime::Runtime rt(1);
  const auto empty = live_index::new_empty_live_index();
  for (const bool attach : {true, false}) {
    SCOPED_TRACE(attach ? "a watcher attaches" : "the watcher gives up");
    Repo r;
    r.write("notes/a.txt");
    auto server = new_tool_context("p", nullptr, r.dir(), nullptr);
    const auto listed = [&] { return rt.block_on(list_untracked_unindexed_files(server, empty)); };
    const std::uint64_t walks = untracked_walk_count();
    keep_untracked_listing_ready(r.dir(), server.watcher_status, pool);
    EXPECT_EQ(wait_walks(walks + 1), walks + 1);
    EXPECT_EQ(listed(), (Paths{"notes/a.txt"}));
    EXPECT_EQ(untracked_walk_count(), walks + 1);
    r.write("notes/late.txt");
    // Before any watcher, a file made after the walk is seen by a look at the folders.
    EXPECT_EQ(listed(), (Paths{"notes/a.txt", "notes/late.txt"}));
    std::optional<watcher::StartResult> started;
    if (attach) {
      started.emplace(watcher::start_watcher(r.dir(), 50));
      ASSERT_TRUE(std::holds_alternative<watcher::WatcherSession>(*started));
      server.watcher_status->set_activity(std::get<watcher::WatcherSession>(*started).activity());
      EXPECT_EQ(wait_walks(walks + 2), walks + 2);
    } else {
      server.watcher_status->set_mode(watcher::WatcherMode::Degraded);
    }
    EXPECT_EQ(listed(), (Paths{"notes/a.txt", "notes/late.txt"}));
    r.write("notes/later.txt");
    EXPECT_EQ(listed(), (Paths{"notes/a.txt", "notes/late.txt", "notes/later.txt"}));
    if (attach) EXPECT_EQ(untracked_walk_count(), walks + 2);  // the watcher's journal followed the last
  }
}

// A watched listing that needs no work is answered on the calling task, as
// it is: the tree quiet, or only files it holds saved in place. Anything
// else (a new or removed file, an ignored one, a rule) still goes to the
// blocking pool, which looks at it. The pool's one thread is held until a
// moment after each call: an answer before that came without it.
TEST(UntrackedFiles, AListingThatNeedsNoWorkIsAnsweredWithoutThePool) {
  ListedRepo listed;
  Repo& r = listed.r;
  runtime::BlockingPool pool(1);
  listed.server.blocking = &pool;
  auto started = watcher::start_watcher(r.dir(), 50);
  ASSERT_TRUE(std::holds_alternative<watcher::WatcherSession>(started));
  const auto activity = std::get<watcher::WatcherSession>(started).activity();
  listed.server.watcher_status->set_activity(activity);
  EXPECT_EQ(listed(), (Paths{"notes/a.txt"}));
  EXPECT_EQ(listed(), (Paths{"notes/a.txt"}));  // handed over to the watcher
  struct Row {
    const char* what;
    std::function<void()> change;
    Paths want;
    bool pool;
  };
  const Row rows[] = {
      {"nothing changed", nullptr, {"notes/a.txt"}, false},
      {"a tracked file saved", [&] { r.write("src/lib.rs", "pub fn b() {}\n"); }, {"notes/a.txt"}, false},
      {"an untracked file saved", [&] { r.write("notes/a.txt", "y\n"); }, {"notes/a.txt"}, false},
      {"a new file", [&] { r.write("notes/b.txt"); }, {"notes/a.txt", "notes/b.txt"}, true},
      {"the new file saved", [&] { r.write("notes/b.txt", "z\n"); }, {"notes/a.txt", "notes/b.txt"}, false},
      {"an ignored file", [&] { r.write("debug.log"); }, {"notes/a.txt", "notes/b.txt"}, true},
      {"a removed file", [&] { fs::remove(r.dir() / "notes/a.txt"); }, {"notes/b.txt"}, true},
      {"a rule", [&] { r.write("notes/.gitignore", "b.txt\n"); }, {}, true},  // the rule file is hidden
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.change) {
      const std::uint64_t mark = activity->mark();
      row.change();
      // Until the watcher has read it, any listing waits on the pool.
      for (int i = 0; i < 500; ++i) {
        const auto seen = activity->changes_since(mark);
        if (seen && !seen->paths.empty()) break;
        usleep(10000);
      }
    }
    // Shared with the pool's thread, which may look at it after this round.
    struct Hold {
      std::mutex mu;
      std::condition_variable cv;
      bool held = true;
      std::atomic<bool> released{false};
    };
    const auto hold = std::make_shared<Hold>();
    pool.submit([hold] {
      std::unique_lock lock(hold->mu);
      hold->cv.wait(lock, [&] { return !hold->held; });
    });
    std::jthread release([hold] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      hold->released.store(true);
      {
        std::lock_guard lock(hold->mu);
        hold->held = false;
      }
      hold->cv.notify_all();
    });
    const Paths got = listed();
    const bool waited = hold->released.load();
    EXPECT_EQ(got, row.want);
    EXPECT_EQ(waited, row.pool);
  }
}

// A folder git cannot read as a repository (a bare HEAD, no index) has no
// untracked files, before and after the watcher comes and files change.
TEST(UntrackedFiles, AnUnreadableRepositoryListsNothingEvenWhenWatched) {
  testkit::TempDir plain;
  plain.write(".git/HEAD", "ref: refs/heads/main\n");
  plain.write("a.c", "int a;\n");
  auto server = new_tool_context("p", nullptr, plain.path(), nullptr);
  runtime::Runtime rt(1);
  const auto empty = live_index::new_empty_live_index();
  const auto listed = [&] { return rt.block_on(list_untracked_unindexed_files(server, empty)); };
  EXPECT_EQ(listed(), Paths{});
  auto started = watcher::start_watcher(plain.path(), 50);
  ASSERT_TRUE(std::holds_alternative<watcher::WatcherSession>(started));
  server.watcher_status->set_activity(std::get<watcher::WatcherSession>(started).activity());
  EXPECT_EQ(listed(), Paths{});
  plain.write("target/debug/t.c", "int t;\n");
  EXPECT_EQ(listed(), Paths{});
}

}  // namespace
}  // namespace tessarin::tools::search_tools
