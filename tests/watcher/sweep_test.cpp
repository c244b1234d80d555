/*
 * Checks how an index that has fallen behind the disk is found out and repaired without events.
 * Each test loads a small tree, changes files behind the index's back, runs a sweep directly on
 * the test thread and then looks at the return value, the status, the log and the index. The sweep
 * is handed the project generation and a cancel flag, and both can keep it from changing anything.
 * The tree test also steps in between the walk of the disk and the look at the index, through a
 * hook.
 */
#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "live_index/build/file_indexing.h"
#include "live_index/version/shared_index.h"
#include "live_index/version/store.h"
#include "support/support.h"
#include "watcher/freshness.h"
#include "watcher/sweep.h"
#include "watcher/watcher_testkit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tessarin::watcher {
namespace {

using testkit::LogCapture;

struct Tree {
  tessarin::testkit::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  std::shared_ptr<live_index::SharedIndex> index;
  std::shared_ptr<WatcherStatus> status = new_watcher_status();
  std::atomic<bool> cancel{false};

  // The files are written before the load, so the index starts out in step with the disk.
  explicit Tree(int files) {
    for (int i = 0; i < files; ++i) tmp.write(name(i), "int f" + std::to_string(i) + ";\n");
    index = testkit::load_or_throw(root);
  }
  static std::string name(int i) { return "src/f" + std::to_string(i) + ".c"; }
  // An offset of 0 sweeps with the index's current generation; 1 gives a generation the index does
  // not have, as if the caller had been replaced.
  std::uint64_t sweep(SweepTrigger t, std::uint64_t gen_offset = 0) {
    return run_freshness_sweep(root, index, status, cancel, index->project_generation.load() + gen_offset, t);
  }
  // Turns the file into a folder: it exists, cannot be read, and its time moves.
  void make_unreadable(int i) {
    // A folder fails to read as a file even for root, which taking away read permission would not
    // ensure.
    fs::remove(root / name(i));
    fs::create_directory(root / name(i));
    // 100 seconds ahead, so the time differs from the indexed one even if both fall within the
    // same clock tick.
    fs::last_write_time(root / name(i), fs::file_time_type::clock::now() + 100s);
  }
};

TEST(FreshnessSweep, NothingChangedLogsNothingAndStillStampsTheTime) {
  LogCapture logs;
  Tree t(50);
  EXPECT_EQ(t.sweep(SweepTrigger::Periodic), 0u);
  auto s = t.status->snapshot();
  EXPECT_EQ(s.reconcile_repairs, 0u);
  EXPECT_TRUE(s.last_reconcile.has_value());
  EXPECT_FALSE(s.last_overflow.has_value());
  EXPECT_EQ(s.overflow_count, 0u);
  EXPECT_EQ(logs.count("reconciliation"), 0u);
  // The overflow kind counts itself even when it finds nothing.
  EXPECT_EQ(t.sweep(SweepTrigger::Overflow), 0u);
  s = t.status->snapshot();
  EXPECT_EQ(s.overflow_count, 1u);
  EXPECT_TRUE(s.last_overflow.has_value());
}

TEST(FreshnessSweep, RepairedFilesAreCountedAndReportedFresh) {
  LogCapture logs;
  Tree t(10);
  for (int i : {1, 4, 7}) std::ofstream(t.root / Tree::name(i)) << "int changed_behind_the_watcher_" << i << ";\n";
  fs::remove(t.root / Tree::name(9));
  // Three rewritten files and one removed: taking a deleted file out of the index counts as a
  // repair too.
  EXPECT_EQ(t.sweep(SweepTrigger::Periodic), 4u);
  EXPECT_EQ(t.status->snapshot().reconcile_repairs, 4u);
  EXPECT_EQ(logs.count("reconciliation re-indexed 4 file(s) (now fresh)"), 1u) << logs.text();
  EXPECT_EQ(testkit::diff_with_fresh_load(*t.index, t.root), "");
}

TEST(FreshnessSweep, StillDivergentPathsAreListedFiveAtMost) {
  LogCapture logs;
  Tree t(12);
  for (int i = 0; i < 7; ++i) t.make_unreadable(i);
  // The result counts files found stale, so it is 7 although none of them could be read again.
  EXPECT_EQ(t.sweep(SweepTrigger::Periodic), 7u);
  const std::string text = logs.text();
  const auto at = text.find("reconciliation found 7 stale file(s), still divergent: ");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(at, text.find('\n', at) - at);
  const std::string listed = line.substr(line.find("divergent: "));
  // Five names joined by commas have four commas. Counting starts at "divergent: " because the
  // text before it has a comma of its own.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), ','), 4) << line;
}

TEST(FreshnessSweep, CancelledOrStaleSweeps) {
  Tree t(5);
  std::ofstream(t.root / Tree::name(0)) << "int changed_a_lot;\n";
  t.cancel.store(true);
  // A cancelled sweep ends before it stamps or counts anything, unlike an overflow sweep that runs
  // and finds nothing.
  EXPECT_EQ(t.sweep(SweepTrigger::Overflow), 0u);
  auto s = t.status->snapshot();
  EXPECT_FALSE(s.last_reconcile.has_value());
  EXPECT_EQ(s.overflow_count, 0u);
  t.cancel.store(false);
  // A superseded supervisor's sweep counts every path and changes nothing.
  const auto before = t.index->stale_rejections.load();
  // One file has changed, yet the result is 5: with a generation that does not match, each path is
  // turned away and counted, and the old content stays in the index.
  EXPECT_EQ(t.sweep(SweepTrigger::Periodic, 1), 5u);
  EXPECT_EQ(t.index->stale_rejections.load(), before + 5);
  EXPECT_EQ(live_index::load_live_index(*t.index)->file(Tree::name(0))->content.find("changed"), std::string::npos);
}

// The tree's sweep after a watcher start: what the walk does not list
// leaves the index, but not a file made after the walk and indexed before
// the sweep looks at the index (an edit, a hook or the watcher's own event
// got there first).
TEST(TreeSweep, RemovesWhatTheWalkNoLongerListsButNotWhatCameAfterIt) {
  struct Case {
    std::string name;
    std::function<void(Tree&)> before;       // before the walk
    std::function<void(Tree&)> after_walk;   // between the walk and the look at the index
    std::vector<std::string> indexed;        // after the sweep
  };
  // Brings the file in through the guard at the current generation, the way an edit or an event
  // would.
  auto index_now = [](Tree& t, const std::string& rel, const std::string& text) {
    t.tmp.write(rel, text);
    EXPECT_EQ(freshness_guard(rel, t.root / rel, t.index, t.index->project_generation.load()).kind,
              FreshnessKind::Refreshed);
  };
  // Puts the file into the index directly, past the checks that would leave it out. It stays on
  // disk, so its removal shows that the walk's list decides and not whether the file exists.
  auto put_in_index = [](Tree& t, const std::string& rel, const std::string& text) {
    t.tmp.write(rel, text);
    live_index::replace_indexed_file(
        *t.index, rel,
        live_index::build_indexed_file(live_index::index_file_content(rel, text, parsing::LanguageId::C, {}), text));
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](Tree&) {}, [](Tree&) {}, {"src/f0.c", "src/f1.c", "src/f2.c"}},
      {"a file gone from the disk", [](Tree& t) { fs::remove(t.root / Tree::name(1)); }, [](Tree&) {},
       {"src/f0.c", "src/f2.c"}},
      {"a file the walk does not list", [&](Tree& t) { put_in_index(t, "src/.hidden.c", "int h;\n"); }, [](Tree&) {},
       {"src/f0.c", "src/f1.c", "src/f2.c"}},
      {"a file made and indexed after the walk", [](Tree&) {},
       [&](Tree& t) { index_now(t, "src/late.c", "int late;\n"); },
       {"src/f0.c", "src/f1.c", "src/f2.c", "src/late.c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t(3);
    c.before(t);
    // The hook holds references to this round's tree and case, so it is cleared right after the
    // sweep, before they go away.
    set_tree_listed_hook_for_testing([&] { c.after_walk(t); });
    reconcile_tree(t.root, t.index, t.cancel, t.index->project_generation.load());
    set_tree_listed_hook_for_testing(nullptr);
    std::vector<std::string> indexed;
    live_index::load_live_index(*t.index)->files.for_each(
        [&](const std::string& path, const auto&) { indexed.push_back(path); });
    // Sorted so that the comparison does not depend on the order in which the index yields its
    // files.
    std::sort(indexed.begin(), indexed.end());
    EXPECT_EQ(indexed, c.indexed);
  }
}

TEST(FindFirstStaleFile, DivergenceRules) {
  Tree t(8);
  t.make_unreadable(2);
  t.make_unreadable(5);
  fs::remove(t.root / Tree::name(6));  // indexed with a time, unreadable metadata: divergent
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(Tree::name(i));
  paths.push_back("never/indexed.c");  // neither on disk nor indexed: not divergent
  // The limit of 5 is not reached, so the three divergent files come back in the order of the
  // input. With a limit of 2 the search below stops at f5 and leaves out f6.
  EXPECT_EQ(find_first_stale_file(paths, t.root, *t.index, 5),
            (std::vector<std::string>{Tree::name(2), Tree::name(5), Tree::name(6)}));
  EXPECT_EQ(find_first_stale_file(paths, t.root, *t.index, 2),
            (std::vector<std::string>{Tree::name(2), Tree::name(5)}));
}

}  // namespace
}  // namespace tessarin::watcher
