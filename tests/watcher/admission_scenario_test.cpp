// What the watcher lets into the index on real trees: after each change
// the index must hold exactly what a full build of the same tree holds
// (links, hidden and ignored paths, large files, edited ignore rules, files
// made while nothing watched).
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "live_index/build/load.h"
#include "live_index/version/shared_index.h"
#include "runtime/runtime.h"
#include "support/support.h"
#include "watcher/supervisor.h"
#include "watcher/watcher_testkit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tessarin::watcher {
namespace {

using testkit::eventually;
using testkit::index_contents;

std::string c_file(const std::string& fn) { return "int " + fn + "(void) { return 0; }\n"; }

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// The server's cold build: a rebuild into an empty index.
std::shared_ptr<live_index::SharedIndex> cold_build(const fs::path& root) {
  auto shared = live_index::new_shared_index(live_index::new_empty_live_index());
  auto r = live_index::build_reload_data(*shared, root);
  if (!r.ok()) throw std::runtime_error("build_reload_data: " + r.error().full_message());
  return shared;
}

std::string differences(const std::map<std::string, std::string>& have,
                        const std::map<std::string, std::string>& want) {
  std::string out;
  for (const auto& [p, h] : want) {
    auto it = have.find(p);
    if (it == have.end())
      out += "missing " + p + "\n";
    else if (it->second != h)
      out += "stale " + p + "\n";
  }
  for (const auto& [p, h] : have)
    if (want.count(p) == 0) out += "extra " + p + "\n";
  return out;
}

// Waits until the index holds what a cold build of the settled tree holds.
::testing::AssertionResult settles(const live_index::SharedIndex& index, const fs::path& root,
                                   std::chrono::milliseconds deadline = 20s) {
  const auto want = index_contents(*cold_build(root));
  if (eventually([&] { return index_contents(index) == want; }, deadline)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differences(index_contents(index), want);
}

bool holds(const live_index::SharedIndex& index, const std::string& path) {
  return live_index::load_live_index(index)->file(path) != nullptr;
}

struct Watched {
  runtime::Runtime rt{2};
  tessarin::testkit::TempDir tmp;
  tessarin::testkit::TempDir outside;
  fs::path root;
  std::shared_ptr<live_index::SharedIndex> index;
  std::shared_ptr<WatcherStatus> status = new_watcher_status();
  std::optional<WatcherTaskHandle> task;

  explicit Watched(const std::function<void(const fs::path&)>& seed = {}, SupervisorOptions options = {}) {
    root = fs::canonical(tmp.path()) / "proj";
    fs::create_directories(root);
    if (seed) seed(root);
    index = cold_build(root);
    options.pool = &rt.blocking();
    task = spawn_watcher_task(rt.executor(), root, index, status, options);
    const fs::path probe = root / "probe_start.c";
    EXPECT_TRUE(eventually([&] {
      write(probe, c_file("probe"));
      return holds(*index, "probe_start.c");
    }));
    fs::remove(probe);
    EXPECT_TRUE(eventually([&] { return !holds(*index, "probe_start.c"); }));
  }
  ~Watched() {
    task->cancel_flag()->store(true);
    task->wait_finished(5s);
  }
  // Marks a point in the event stream: once this file is in, every earlier
  // change in the same folder has been applied.
  void sync(const std::string& folder = "") {
    static int n = 0;
    const std::string rel = (folder.empty() ? "" : folder + "/") + "sync_" + std::to_string(++n) + ".c";
    write(root / rel, c_file("sync_fn"));
    EXPECT_TRUE(eventually([&] { return holds(*index, rel); })) << rel;
    fs::remove(root / rel);
    EXPECT_TRUE(eventually([&] { return !holds(*index, rel); })) << rel;
  }
};

TEST(WatcherAdmission, LinksMadeWhileWatchingNeverEnterAndAReplacedFileLeaves) {
  Watched w([](const fs::path& root) {
    write(root / "src/main.c", c_file("main_fn"));
    write(root / "src/victim.c", c_file("victim_fn"));
  });
  write(w.outside.path() / "secret.c", c_file("leaked_secret"));
  write(w.outside.path() / "dir/inner.c", c_file("leaked_inner"));
  write(w.root / "inside_target.c", c_file("inside_target"));
  fs::create_symlink(w.outside.path() / "secret.c", w.root / "src/late_link.c");
  fs::create_symlink(w.outside.path() / "dir", w.root / "linked_dir");
  fs::create_symlink(w.root / "inside_target.c", w.root / "src/inner_link.c");
  fs::remove(w.root / "src/victim.c");
  fs::create_symlink(w.outside.path() / "secret.c", w.root / "src/victim.c");
  // A touch through the link reaches the target only: no event names the link.
  write(w.outside.path() / "dir/inner.c", c_file("leaked_inner_2"));
  w.sync("src");
  EXPECT_TRUE(settles(*w.index, w.root));
  for (const char* p : {"src/late_link.c", "src/victim.c", "src/inner_link.c", "linked_dir/inner.c"})
    EXPECT_FALSE(holds(*w.index, p)) << p;
  EXPECT_TRUE(holds(*w.index, "inside_target.c"));
}

TEST(WatcherAdmission, PathsTheWalkExcludesStayOutOnceTouched) {
  Watched w([&](const fs::path& root) {
    write(root / ".git/HEAD", "ref: refs/heads/main\n");
    write(root / ".gitignore", "by_gitignore.c\n");
    write(root / ".ignore", "by_dot_ignore.c\n");
    write(root / ".git/info/exclude", "by_exclude.c\n");
    write(root / "deep/a/b/c/d/e/f/g/.gitignore", "deep_ignored.c\n");
    write(root / "kept.c", c_file("kept"));
  });
  for (const char* p : {"by_gitignore.c", "by_dot_ignore.c", "by_exclude.c", ".hidden/x.c", "src/.hidden.c",
                        "target/debug/build.c", "deep/a/b/c/d/e/f/g/deep_ignored.c"}) {
    write(w.root / p, c_file("excluded"));
  }
  write(w.root / "deep/a/b/c/d/e/f/g/deep_kept.c", c_file("deep_kept"));
  w.sync();
  EXPECT_TRUE(settles(*w.index, w.root));
  EXPECT_TRUE(holds(*w.index, "deep/a/b/c/d/e/f/g/deep_kept.c"));
  // Touched again: still out.
  for (const char* p : {"by_gitignore.c", "by_dot_ignore.c", "by_exclude.c", "target/debug/build.c"})
    std::ofstream(w.root / p, std::ios::app) << "// again\n";
  w.sync();
  EXPECT_TRUE(settles(*w.index, w.root));
}

TEST(WatcherAdmission, FoldersAGitignoreNamesOutsideAGitTreeAreWatched) {
  // No ".git": the walk reads no .gitignore and indexes target/, so its
  // changes must reach the index too (they went unseen until a restart).
  Watched w([&](const fs::path& root) {
    write(root / ".gitignore", "target/\n");
    write(root / "src/target/kept.c", c_file("kept_v1"));
  });
  ASSERT_TRUE(holds(*w.index, "src/target/kept.c"));
  std::ofstream(w.root / "src/target/kept.c", std::ios::app) << c_file("kept_v2");
  write(w.root / "src/target/added.c", c_file("added"));
  w.sync();
  EXPECT_TRUE(settles(*w.index, w.root));
  EXPECT_TRUE(holds(*w.index, "src/target/added.c"));
}

TEST(WatcherAdmission, AFileOverOneMebibyteStaysIndexedWhenAppendedTo) {
  const std::string big = "/*" + std::string(2 * 1024 * 1024, 'x') + "*/\n" + c_file("big_fn");
  Watched w([&](const fs::path& root) { write(root / "big.c", big); });
  ASSERT_TRUE(holds(*w.index, "big.c"));
  std::ofstream(w.root / "big.c", std::ios::app) << c_file("appended_fn");
  EXPECT_TRUE(eventually([&] {
    // The version is held while its record is read: the watcher may publish the next one meanwhile.
    const auto index = live_index::load_live_index(*w.index);
    const auto* f = index->file("big.c");
    return f != nullptr && f->content.find("appended_fn") != std::string::npos;
  }));
  EXPECT_TRUE(settles(*w.index, w.root));
}

TEST(WatcherAdmission, AnIgnoreFileEditMovesFilesOutAndIn) {
  Watched w([&](const fs::path& root) {
    write(root / ".git/HEAD", "ref: refs/heads/main\n");
    write(root / ".gitignore", "was_ignored.c\n");
    write(root / "was_ignored.c", c_file("was_ignored"));
    for (int i = 0; i < 5; ++i) write(root / "gen" / ("g" + std::to_string(i) + ".c"), c_file("g"));
    write(root / "sub/.gitignore", "");
    write(root / "sub/local.c", c_file("local"));
  });
  ASSERT_TRUE(holds(*w.index, "gen/g0.c"));
  ASSERT_FALSE(holds(*w.index, "was_ignored.c"));
  write(w.root / ".gitignore", "gen/\n");
  write(w.root / "sub/.gitignore", "local.c\n");
  EXPECT_TRUE(settles(*w.index, w.root));
  EXPECT_FALSE(holds(*w.index, "gen/g0.c"));
  EXPECT_FALSE(holds(*w.index, "sub/local.c"));
  EXPECT_TRUE(holds(*w.index, "was_ignored.c"));
}

TEST(WatcherAdmission, FilesMadeDuringTheColdBuildAreIndexedOnceWatching) {
  runtime::Runtime rt{2};
  tessarin::testkit::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  write(root / "a.c", c_file("a"));
  auto index = live_index::new_shared_index(live_index::new_empty_live_index());
  struct Reset {
    ~Reset() { live_index::set_rebuild_publish_hook_for_testing(nullptr); }
  } reset;
  // After the build's walk and parse, before it publishes.
  live_index::set_rebuild_publish_hook_for_testing([&] {
    write(root / "late_one.c", c_file("late_one"));
    write(root / "later/late_two.c", c_file("late_two"));
  });
  ASSERT_TRUE(live_index::build_reload_data(*index, root).ok());
  live_index::set_rebuild_publish_hook_for_testing(nullptr);
  ASSERT_FALSE(holds(*index, "late_one.c"));
  auto status = new_watcher_status();
  SupervisorOptions options;
  options.pool = &rt.blocking();
  auto task = spawn_watcher_task(rt.executor(), root, index, status, options);
  EXPECT_TRUE(settles(*index, root));
  EXPECT_TRUE(holds(*index, "later/late_two.c"));
  task.cancel_flag()->store(true);
  task.wait_finished(5s);
}

// A session that breaks at once: the supervisor restarts the watcher, and
// the files made in the gap are found although no event told of them.
TEST(WatcherAdmission, FilesMadeWhileTheWatcherRestartsAreIndexed) {
  runtime::Runtime rt{2};
  tessarin::testkit::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  write(root / "a.c", c_file("a"));
  auto index = cold_build(root);
  auto starts = std::make_shared<std::atomic<int>>(0);
  auto gap_made = std::make_shared<std::atomic<bool>>(false);
  SupervisorOptions options;
  options.pool = &rt.blocking();
  options.source = [starts, gap_made](const fs::path& r, std::uint64_t debounce_ms) -> StartResult {
    if (starts->fetch_add(1) == 0) {
      auto channel = std::make_shared<EventChannel>();
      channel->close_sender();
      return WatcherSession(nullptr, channel);
    }
    // The gap: made before the new watches exist.
    for (int i = 0; i < 6; ++i) write(r / "gap" / ("f" + std::to_string(i) + ".c"), c_file("gap"));
    gap_made->store(true);
    return start_watcher(r, debounce_ms);
  };
  auto status = new_watcher_status();
  auto task = spawn_watcher_task(rt.executor(), root, index, status, options);
  // The tree the index must settle to is taken once every gap file is whole.
  EXPECT_TRUE(eventually([&] { return gap_made->load(); }));
  EXPECT_TRUE(settles(*index, root));
  EXPECT_TRUE(holds(*index, "gap/f5.c"));
  task.cancel_flag()->store(true);
  task.wait_finished(5s);
}

// The watch limit: folders that got no watch are polled at the sweep's
// interval, and the health line says how many there are.
TEST(WatcherAdmission, FoldersLeftUnwatchedByTheLimitArePolledAndReported) {
  ::setenv("TESSARIN_RECONCILE_INTERVAL", "1", 1);
  struct Unset {
    ~Unset() { ::unsetenv("TESSARIN_RECONCILE_INTERVAL"); }
  } unset;
  SupervisorOptions options;
  options.source = [](const fs::path& root, std::uint64_t debounce_ms) {
    InotifyOptions o;
    o.watch_cap_for_testing = 3;
    return start_watcher(root, debounce_ms, o);
  };
  Watched w(
      [](const fs::path& root) {
        for (const char* d : {"a", "b", "c", "d", "e"}) write(root / d / "x.c", c_file(std::string("x_") + d));
      },
      options);
  EXPECT_TRUE(eventually([&] { return w.status->snapshot().unwatched_folders > 0; }));
  const std::string line = format_watcher_line(w.status->snapshot(), std::chrono::system_clock::now());
  EXPECT_NE(line.find("folders not watched (inotify limit); polled every 1s"), std::string::npos) << line;
  for (const char* d : {"a", "b", "c", "d", "e"}) {
    write(w.root / d / "new.c", c_file(std::string("new_") + d));
    std::ofstream(w.root / d / "x.c", std::ios::app) << c_file(std::string("more_") + d);
  }
  EXPECT_TRUE(settles(*w.index, w.root));
}

}  // namespace
}  // namespace tessarin::watcher
