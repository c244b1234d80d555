// The watcher's change probe: a change made just before the probe reads as
// a change at once (no debounce, no wait for the thread), a settled tree
// reads quiet, and a watcher with a folder left unwatched, paused or gone
// never reads quiet.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "discovery/discover.h"
#include "support/support.h"
#include "watcher/start_watcher.h"
#include "watcher/tree_activity.h"
#include "watcher/watcher_testkit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tessarin::watcher {
namespace {

// Waits (bounded) until the watcher has read all it will read.
bool settle(const TreeActivity& a, std::chrono::milliseconds deadline = 10s) {
  // Each round takes a mark, sleeps 20 ms and asks again, so true means one whole such window
  // passed quiet. Running out of time is a usable answer too: the watch-cap case expects it.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    const std::uint64_t m = a.mark();
    std::this_thread::sleep_for(20ms);
    if (a.quiet_since(m)) return true;
  }
  return false;
}

TEST(TreeActivity, EveryKindOfChangeReadsAsAChangeAtOnce) {
  tessarin::testkit::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("src/a.c", "int a;\n");
  tmp.write("src/deep/b.c", "int b;\n");
  auto s = testkit::must_start(root);
  ASSERT_TRUE(s.activity());
  const TreeActivity& a = *s.activity();
  // The rows run in order on one tree and build on each other: `fresh` is created, filled, renamed
  // to `moved` and filled again, so moving a row can break later ones.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"new file", [&] { tmp.write("src/new.c", "int n;\n"); }},
      {"new folder", [&] { fs::create_directory(root / "fresh"); }},
      {"file in the new folder", [&] { tmp.write("fresh/x.txt", "x\n"); }},
      {"append", [&] { std::ofstream(root / "src/a.c", std::ios::app) << "int c;\n"; }},
      {"ignore file", [&] { tmp.write("src/.gitignore", "*.log\n"); }},
      {"remove", [&] { fs::remove(root / "src/deep/b.c"); }},
      {"rename folder", [&] { fs::rename(root / "fresh", root / "moved"); }},
      {"file in the moved folder", [&] { tmp.write("moved/y.txt", "y\n"); }},
      {"remove folder", [&] { fs::remove_all(root / "src/deep"); }},
  };
  for (const auto& [what, change] : changes) {
    // Events left over from the previous row must be read first, or the quiet check before this
    // change would fail.
    ASSERT_TRUE(settle(a)) << what;
    const std::uint64_t m = a.mark();
    EXPECT_TRUE(a.quiet_since(m)) << what;
    change();
    // Asked with no sleep after the change, so an answer that relied on debounced events would
    // still read quiet and fail here.
    EXPECT_FALSE(a.quiet_since(m)) << what;
  }
}

TEST(TreeActivity, UnreadEventsAGapOrAnEndedWatcherNeverReadQuiet) {
  tessarin::testkit::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("one/a.c", "int a;\n");
  {
    InotifyOptions o;
    // The options are copied into the watcher, but the copy shares this atomic, so later stores
    // here reach the running thread.
    o.pause_reading_for_testing = std::make_shared<std::atomic<bool>>(false);
    auto s = testkit::must_start(root, 50, o);
    ASSERT_TRUE(settle(*s.activity()));
    o.pause_reading_for_testing->store(true);
    std::this_thread::sleep_for(50ms);  // the thread has stopped reading
    const std::uint64_t m = s.activity()->mark();
    tmp.write("one/b.c", "int b;\n");
    EXPECT_FALSE(s.activity()->quiet_since(m));  // queued, unread
    std::this_thread::sleep_for(50ms);
    // Time alone does not turn an unread event quiet.
    EXPECT_FALSE(s.activity()->quiet_since(m));
    o.pause_reading_for_testing->store(false);
  }
  {
    tmp.write("two/c.c", "int c;\n");
    InotifyOptions o;
    // The tree has three folders (root, `one`, `two`), so a cap of 2 leaves one unwatched.
    o.watch_cap_for_testing = 2;  // the root and one folder
    auto s = testkit::must_start(root, 50, o);
    // The full wait is the expected course here, hence 300 ms instead of the default 10 s.
    EXPECT_FALSE(settle(*s.activity(), 300ms));
  }
  std::shared_ptr<const TreeActivity> kept;
  {
    auto s = testkit::must_start(root);
    kept = s.activity();
    ASSERT_TRUE(settle(*kept));
  }
  // The session ended with its block while the probe lives on. Nothing changes between mark and
  // question, so the false comes from the ended watcher alone.
  EXPECT_FALSE(kept->quiet_since(kept->mark()));
}

TEST(TreeActivity, CoversTheFoldersTheWatcherWatches) {
  tessarin::testkit::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write(".gitignore", "build/\n");
  auto matcher = discovery::build_gitignore_matcher(root);
  ASSERT_TRUE(matcher);
  const TreeActivity a(root, std::make_shared<discovery::GitignoreMatcher>(*matcher));
  // No watcher runs and the test creates none of the folders below the root, so the answers come
  // from the paths and ignore rules. `build/` has no leading slash and therefore matches at any
  // depth, `src/build` included.
  const std::vector<std::pair<fs::path, bool>> rows = {
      {root, true},
      {root / "src", true},
      {root / "src/deep", true},
      {root / ".github", false},
      {root / "build", false},
      {root / "src/build", false},
      {root.parent_path(), false},
      {root.parent_path() / "elsewhere", false},
      {"relative/src", false},
  };
  for (const auto& [folder, covered] : rows) EXPECT_EQ(a.covers_folder(folder), covered) << folder;
}

}  // namespace
}  // namespace tessarin::watcher
