// The watcher end to end on real trees: each change is made on disk, then
// the index must come to hold what a fresh load of the same tree holds.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "live_index/version/shared_index.h"
#include "runtime/runtime.h"
#include "support/git_repo.h"
#include "support/support.h"
#include "watcher/supervisor.h"
#include "watcher/watcher_testkit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tessarin::watcher {
namespace {

using testkit::eventually;

// The text depends on the name alone, so two versions of a file differ in the function they
// define, as saved_v1 and saved_v2 do below.
std::string c_file(const std::string& fn) { return "int " + fn + "(void) { return 0; }\n"; }

// Missing parent folders are made first, and the temporary stream closes at the end of its
// statement, so the content has left the process before the caller starts to wait for the index.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Waits until the index holds what a fresh load of the settled tree holds.
::testing::AssertionResult settles(const live_index::SharedIndex& index, const fs::path& root,
                                   std::chrono::milliseconds deadline = 30s) {
  // The wanted contents are taken once, before the polling starts, so a caller must have finished
  // its change to the tree by then.
  const auto want = testkit::index_contents(*testkit::load_or_throw(root));
  if (eventually([&] { return testkit::index_contents(index) == want; }, deadline))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << testkit::diff_with_fresh_load(index, root);
}

// Members go in reverse order, so the runtime, declared first, outlives the task, the index and
// the folders. The destructor body runs before that and stops the task while the things it uses
// still exist.
struct Watched {
  runtime::Runtime rt{2};
  tessarin::testkit::TempDir tmp;
  tessarin::testkit::TempDir outside;
  fs::path root;
  std::shared_ptr<live_index::SharedIndex> index;
  std::shared_ptr<WatcherStatus> status = new_watcher_status();
  std::optional<WatcherTaskHandle> task;

  // The seed runs before the first load, so its files are in the index from the start and do not
  // arrive as changes.
  explicit Watched(const std::function<void(const fs::path&)>& seed = {}, SupervisorOptions options = {}) {
    root = fs::canonical(tmp.path()) / "proj";
    fs::create_directories(root);
    if (seed) seed(root);
    index = testkit::load_or_throw(root);
    options.pool = &rt.blocking();
    task = spawn_watcher_task(rt.executor(), root, index, status, options);
    // Watching once a probe file shows up in the index.
    const fs::path probe = root / "probe_start.c";
    // Each poll writes the probe again: a write made before the watch is in place raises no event,
    // so a single early one could be waited for in vain.
    EXPECT_TRUE(eventually([&] {
      write(probe, c_file("probe"));
      return live_index::load_live_index(*index)->file("probe_start.c") != nullptr;
    }));
    // Removing the probe is a change too. Settling here keeps it out of the first change the test
    // makes.
    fs::remove(probe);
    EXPECT_TRUE(settles(*index, root));
  }
  ~Watched() {
    task->cancel_flag()->store(true);
    task->wait_finished(5s);
  }
};

TEST(WatcherScenarios, EveryKindOfChangeReachesTheIndex) {
  Watched w([](const fs::path& root) {
    write(root / ".gitignore", "ignored/\n");
    write(root / "src/main.c", c_file("main_fn"));
    write(root / "src/util.c", c_file("util_fn"));
    write(root / "lib/a/deep.c", c_file("deep_fn"));
    write(root / "lib/b/keep.c", c_file("keep_fn"));
    write(root / "old/name.c", c_file("old_fn"));
    write(root / "doomed/x.c", c_file("x_fn"));
    write(root / "doomed/sub/y.c", c_file("y_fn"));
    write(root / "leaving/z.c", c_file("z_fn"));
    write(root / "saved.c", c_file("saved_v1"));
    write(root / "backup.c", c_file("backup_v1"));
    write(root / "exchanged.c", c_file("exchanged_v1"));
    write(root / "pair/one.c", c_file("one_fn"));
    write(root / "pair/two.c", c_file("two_fn"));
  });
  const fs::path& r = w.root;
  // The rows share one tree and run in order, and some build on earlier ones: the file that
  // "create" makes is renamed later, and src/util.c is emptied before it is deleted. Moving or
  // dropping a row can break those after it.
  struct Row {
    const char* name;
    std::function<void()> change;
  } rows[] = {
      {"create", [&] { write(r / "src/brand_new.c", "int brand_new(void){return 0;}\n"); }},
      {"modify", [&] { std::ofstream(r / "src/main.c", std::ios::app) << c_file("added_fn"); }},
      {"truncate", [&] { ::truncate((r / "src/util.c").c_str(), 0); }},
      {"delete", [&] { fs::remove(r / "src/util.c"); }},
      {"rename a file", [&] { fs::rename(r / "src/brand_new.c", r / "src/renamed.c"); }},
      {"rename a folder", [&] { fs::rename(r / "old", r / "new"); }},
      {"folder moved in",
       [&] {
         // The folder is filled outside the watched root and then moved in whole, so its files
         // raise no events of their own in the tree. Finding in.c and nested/in2.c takes a look
         // inside the folder that arrived.
         write(w.outside.path() / "incoming/in.c", c_file("in_fn"));
         write(w.outside.path() / "incoming/nested/in2.c", c_file("in2_fn"));
         fs::rename(w.outside.path() / "incoming", r / "incoming");
       }},
      {"folder moved out", [&] { fs::rename(r / "leaving", w.outside.path() / "left"); }},
      {"folder removed (rm -rf)", [&] { fs::remove_all(r / "doomed"); }},
      {"save by rename",
       [&] {
         write(r / ".saved.c.swp", c_file("saved_v2"));
         fs::rename(r / ".saved.c.swp", r / "saved.c");
       }},
      // Each name of a swap reads as moved away last, though both hold a file.
      {"save by exchange, then the old file removed",
       [&] {
         write(r / ".exchanged.c.new", c_file("exchanged_v2"));
         // After the exchange exchanged.c holds exchanged_v2 and the .new name holds exchanged_v1.
         // A failed ASSERT_EQ leaves just this lambda; the loop below still runs settles for the
         // row.
         ASSERT_EQ(::renameat2(AT_FDCWD, (r / ".exchanged.c.new").c_str(), AT_FDCWD, (r / "exchanged.c").c_str(),
                               RENAME_EXCHANGE),
                   0);
         fs::remove(r / ".exchanged.c.new");
       }},
      {"two files swapped",
       [&] {
         ASSERT_EQ(::renameat2(AT_FDCWD, (r / "pair/one.c").c_str(), AT_FDCWD, (r / "pair/two.c").c_str(),
                               RENAME_EXCHANGE),
                   0);
       }},
      {"backup then write",
       [&] {
         // The name goes away and comes back within one change. The index has to end with
         // backup_v2, not with the removal.
         fs::rename(r / "backup.c", r / "backup.c~");
         write(r / "backup.c", c_file("backup_v2"));
       }},
      {"writes under .git, .tessarin and an ignored folder",
       [&] {
         write(r / ".git/objects/ab/cd.c", c_file("git_internal"));
         write(r / ".tessarin/tee/main.c", c_file("backup_copy"));
         write(r / "ignored/gen.c", c_file("generated"));
         // The writes above leave the wanted contents as they were, so without this file settles
         // could pass before their events were even read.
         write(r / "marker.c", c_file("marker"));
       }},
      {"1,000-file burst",
       [&] {
         // Dividing by 100 spreads the files over ten new folders: f457.c lands in burst/4.
         // Folders are made and filled in one go, so files can appear before their folder is
         // watched.
         for (int i = 0; i < 1000; ++i) write(r / "burst" / std::to_string(i / 100) / ("f" + std::to_string(i) + ".c"),
                                              c_file("burst_" + std::to_string(i)));
       }},
      {"burst rewritten",
       [&] {
         for (int i = 0; i < 1000; ++i)
           std::ofstream(r / "burst" / std::to_string(i / 100) / ("f" + std::to_string(i) + ".c"), std::ios::app)
               << "int again_" << i << ";\n";
       }},
  };
  for (const Row& row : rows) {
    row.change();
    EXPECT_TRUE(settles(*w.index, r)) << row.name;
  }
  const auto index = live_index::load_live_index(*w.index);
  // settles compares the index with another load, so a mistake shared by both would pass it. These
  // lookups check a few paths outright.
  EXPECT_NE(index->file("src/renamed.c"), nullptr);
  EXPECT_NE(index->file("marker.c"), nullptr);
  EXPECT_NE(index->file("exchanged.c"), nullptr);
  EXPECT_NE(index->file("pair/one.c"), nullptr);
  EXPECT_EQ(index->file("ignored/gen.c"), nullptr);
  EXPECT_EQ(index->file(".tessarin/tee/main.c"), nullptr);
  const auto s = w.status->snapshot();
  EXPECT_EQ(s.mode, WatcherMode::Active);
  EXPECT_GT(s.events_processed, 2000u);
  EXPECT_TRUE(s.last_change.has_value());
}

TEST(WatcherScenarios, GitCheckoutOfABranchThatChanges200Files) {
  tessarin::testkit::TempDir base;
  const fs::path repo_dir = fs::canonical(base.path()) / "repo";
  tessarin::testkit::GitRepo repo(repo_dir);
  std::map<std::string, std::string> files;
  for (int i = 0; i < 300; ++i) files["src/m" + std::to_string(i) + ".c"] = c_file("main_" + std::to_string(i));
  repo.commit_files(files, "base", 1700000000);
  repo.git({"checkout", "-q", "-b", "topic"});
  std::map<std::string, std::string> changed;
  // These 150 rewritten files and the 50 new ones below make up the 200. Dropping m299.c adds a
  // removal on the way to topic and a return on the way to main.
  for (int i = 0; i < 150; ++i) changed["src/m" + std::to_string(i) + ".c"] = c_file("topic_" + std::to_string(i));
  for (int i = 0; i < 50; ++i) changed["topic/t" + std::to_string(i) + ".c"] = c_file("t_" + std::to_string(i));
  repo.commit_files(changed, "topic", 1700000100);
  repo.git({"rm", "-q", "src/m299.c"});
  repo.git({"commit", "-q", "-m", "drop"});
  // Back on main before the load, so the first checkout of topic in the loop is a real change.
  repo.git({"checkout", "-q", "main"});

  runtime::Runtime rt{2};
  auto index = testkit::load_or_throw(repo_dir);
  auto status = new_watcher_status();
  SupervisorOptions options;
  options.pool = &rt.blocking();
  auto task = spawn_watcher_task(rt.executor(), repo_dir, index, status, options);
  ASSERT_TRUE(eventually([&] {
    write(repo_dir / "probe.c", c_file("probe"));
    return live_index::load_live_index(*index)->file("probe.c") != nullptr;
  }));
  fs::remove(repo_dir / "probe.c");
  for (const char* branch : {"topic", "main", "topic"}) {
    repo.git({"checkout", "-q", branch});
    EXPECT_TRUE(settles(*index, repo_dir)) << branch;
  }
  task.cancel_flag()->store(true);
  task.wait_finished(5s);
}

TEST(WatcherScenarios, OverflowRunsTheReconciliationAndIndexesEveryFile) {
  long max_queued = 16384;
  // If the file cannot be opened, the extraction leaves the 16384 in place.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  auto paused = std::make_shared<std::atomic<bool>>(false);
  SupervisorOptions options;
  options.source = [paused](const fs::path& root, std::uint64_t debounce_ms) {
    InotifyOptions o;
    o.pause_reading_for_testing = paused;
    return start_watcher(root, debounce_ms, o);
  };
  Watched w([](const fs::path& root) { write(root / "noise.txt", ""); }, options);
  paused->store(true);
  const int fd = ::open((w.root / "noise.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // inotify merges an event with an identical unread one just before it, so a run of writes alone
  // would take a single place in the queue. The mode change between writes breaks the run, and
  // flipping between 0644 and 0600 makes it a real change each time. With a limit of 16384 the
  // loop runs 16385 rounds.
  for (long i = 0; i <= max_queued; ++i) {
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::fchmod(fd, (i % 2) != 0 ? 0644 : 0600);
  }
  ::close(fd);
  // Made while the queue is full and unread, so the events for these files are lost and the
  // reconciliation has to find them on disk.
  for (int i = 0; i < 40; ++i) write(w.root / "during" / ("f" + std::to_string(i) + ".c"), c_file("during_" + std::to_string(i)));
  paused->store(false);
  EXPECT_TRUE(eventually([&] { return w.status->snapshot().overflow_count == 1; }));
  EXPECT_TRUE(settles(*w.index, w.root));
  EXPECT_EQ(w.status->snapshot().mode, WatcherMode::Active);
}

TEST(WatcherScenarios, WatchLimitKeepsWatchingWhatIsWatchedAndReconciles) {
  SupervisorOptions options;
  options.source = [](const fs::path& root, std::uint64_t debounce_ms) {
    InotifyOptions o;
    // The seeded tree has six folders counting the root, twice what the cap allows.
    o.watch_cap_for_testing = 3;
    return start_watcher(root, debounce_ms, o);
  };
  Watched w(
      [](const fs::path& root) {
        for (const char* d : {"a", "b", "c", "d", "e"}) write(root / d / "x.c", c_file(std::string("x_") + d));
      },
      options);
  EXPECT_TRUE(eventually([&] { return w.status->snapshot().overflow_count >= 1; }));
  EXPECT_EQ(w.status->snapshot().mode, WatcherMode::Active);
  write(w.root / "top.c", c_file("top"));
  EXPECT_TRUE(eventually([&] { return live_index::load_live_index(*w.index)->file("top.c") != nullptr; }));
}

}  // namespace
}  // namespace tessarin::watcher
