/*
 * Feeds hand-made events straight to process_events, with no watcher running, and checks the
 * index, the counters and the debounce that result. Project loads a small tree, and its apply
 * passes each batch with the current generation and carries the burst map on to the next call. The
 * outcome depends on the disk as well as on the event's kind, so the tree is usually changed
 * before the batch is applied. The event count adds up over a Project's life, so a check after
 * several batches has to reckon with the earlier ones.
 */
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "live_index/version/shared_index.h"
#include "support/support.h"
#include "watcher/process_events.h"
#include "watcher/watcher_testkit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tessarin::watcher {
namespace {

using K = WatchEventKind;

WatchEvent ev(K kind, std::vector<fs::path> paths) {
  WatchEvent e;
  e.kind = kind;
  e.paths = std::move(paths);
  return e;
}

// tmp must be declared before root, because members are initialised in that order and root is
// taken from it.
struct Project {
  tessarin::testkit::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  std::shared_ptr<live_index::SharedIndex> index;
  std::shared_ptr<WatcherStatus> status = new_watcher_status();
  std::atomic<bool> cancel{false};
  PathBurstMap bursts;

  Project() {
    tmp.write("src/a.c", "int alpha(void) { return 1; }\n");
    tmp.write(".gitignore", "build/\n");
    // Loaded only after both files are written, so the index starts with src/a.c in it and the
    // build/ rule already on disk.
    index = testkit::load_or_throw(root);
  }
  std::uint64_t gen() const { return index->project_generation.load(); }
  void apply(std::vector<WatchEvent> events) {
    // The burst map is moved in and the returned one stored, so the history of each path survives
    // between calls. Reading the generation here keeps every batch current; a stale one needs a
    // direct call.
    bursts = process_events(std::move(events), root, index, status, cancel, gen(), std::move(bursts));
  }
  // Fetches the live index anew on each call, so it shows the state after the latest batch.
  bool indexed(const std::string& rel) const { return live_index::load_live_index(*index)->file(rel) != nullptr; }
  std::uint64_t events() const { return status->snapshot().events_processed; }
};

// The root matches only as whole path components: /rx/a.c is not under /r. The root itself has no
// relative path. The verbatim prefix is ignored on either side, and a byte that is not UTF-8
// becomes the three bytes of U+FFFD.
TEST(RelativeEventPath, RootPrefixesAndUndecodableNames) {
  EXPECT_EQ(relative_event_path("/r/src/a.c", "/r"), "src/a.c");
  EXPECT_EQ(relative_event_path("/r/src/a.c", "/r/"), "src/a.c");
  EXPECT_EQ(relative_event_path("\\\\?\\/r/a.c", "/r"), "a.c");
  EXPECT_EQ(relative_event_path("/r/a.c", "\\\\?\\/r"), "a.c");
  EXPECT_EQ(relative_event_path("/rx/a.c", "/r"), std::nullopt);
  EXPECT_EQ(relative_event_path("/other/a.c", "/r"), std::nullopt);
  EXPECT_EQ(relative_event_path("/r", "/r"), std::nullopt);
  EXPECT_EQ(relative_event_path(fs::path(std::string("/r/b\xff.c")), "/r"), "b\xEF\xBF\xBD.c");
}

TEST(ProcessEvents, WhatIsAppliedAndWhatCounts) {
  Project p;
  p.tmp.write("src/new.c", "int fresh(void) { return 2; }\n");
  p.tmp.write(".env", "KEY=1\n");
  p.tmp.write("Makefile", "all:\n");
  p.tmp.write(".tessarin/tee/a.c.bak", "int alpha(void) { return 0; }\n");
  p.tmp.write(".tessarin/tee/x.c", "int x;\n");
  p.tmp.write(".git/hooks/h.py", "x = 1\n");
  p.tmp.write("build/gen.c", "int gen;\n");
  p.tmp.write("lib/.hidden/h.c", "int h;\n");
  p.tmp.write("src/swapped.c", "int swapped(void) { return 3; }\n");

  // Counting and indexing are separate results. A Remove for never.c counts though there was no
  // entry, while a file left out by type or folder neither counts nor enters the index.
  struct Row {
    std::string rel;
    K kind;
    bool counts;
    bool indexed_after;
  } rows[] = {
      {"src/new.c", K::Create, true, true},      {".env", K::Modify, false, false},
      {"Makefile", K::Modify, false, false},     {".tessarin/tee/x.c", K::Create, false, false},
      {".git/hooks/h.py", K::Create, false, false}, {"build/gen.c", K::Create, false, false},
      {"lib/.hidden/h.c", K::Create, false, false}, {"never.c", K::Remove, true, false},
      // Said removed (a name swapped by an exchange reads so) but there.
      {"src/swapped.c", K::Remove, true, true},
  };
  for (const Row& r : rows) {
    const auto before = p.events();
    p.apply({ev(r.kind, {p.root / r.rel})});
    // Compares the growth for this row, because the counter keeps the counts of the rows before
    // it.
    EXPECT_EQ(p.events() - before, r.counts ? 1u : 0u) << r.rel;
    EXPECT_EQ(p.indexed(r.rel), r.indexed_after) << r.rel;
  }
  // Outside the root, and kinds that are not applied.
  const auto before = p.events();
  // None of the three counts: the first is outside the root, and the other two are of kinds that
  // are not applied, even for an indexed file.
  p.apply({ev(K::Create, {"/elsewhere/z.c"}), ev(K::Access, {p.root / "src/new.c"}), ev(K::Other, {p.root / "x.c"})});
  EXPECT_EQ(p.events(), before);

  // An unchanged file counts and keeps its entry as it was.
  auto old = live_index::load_live_index(*p.index)->files.find("src/a.c");
  ASSERT_NE(old, nullptr);
  const auto kept = *old;
  p.apply({ev(K::Modify, {p.root / "src/a.c"})});
  EXPECT_EQ(p.events(), before + 1);
  EXPECT_EQ(live_index::load_live_index(*p.index)->file("src/a.c")->symbols, kept->symbols);
  EXPECT_TRUE(p.status->snapshot().last_change.has_value());

  // A rename as one event with both paths: the old one is gone, the new one in.
  fs::rename(p.root / "src/new.c", p.root / "src/moved.c");
  // Each path is judged by what is on disk. new.c is no longer there and loses its entry, moved.c
  // is there and gets one, though the kind is only Modify.
  p.apply({ev(K::Modify, {p.root / "src/new.c", p.root / "src/moved.c"})});
  EXPECT_FALSE(p.indexed("src/new.c"));
  EXPECT_TRUE(p.indexed("src/moved.c"));

  // Removing a folder by name changes nothing by itself.
  p.apply({ev(K::Remove, {p.root / "src"})});
  // Entries are kept per file, so the name src matches none of them. Files below a removed folder
  // need events of their own.
  EXPECT_TRUE(p.indexed("src/a.c"));
}

// A failed read is not a removal: the path still exists, so the last content that could be read
// stays searchable and the event is counted all the same.
TEST(ProcessEvents, UnreadableFileKeepsItsEntryAndStillCounts) {
  Project p;
  // A folder where the file was: it exists, and reading it fails (for root too).
  fs::remove(p.root / "src/a.c");
  fs::create_directory(p.root / "src/a.c");
  p.apply({ev(K::Modify, {p.root / "src/a.c"})});
  EXPECT_EQ(p.events(), 1u);
  ASSERT_TRUE(p.indexed("src/a.c"));
  EXPECT_NE(live_index::load_live_index(*p.index)->file("src/a.c")->content.find("alpha"), std::string::npos);
}

TEST(ProcessEvents, BurstRuleSetsTheDebounceAndPruneDropsOldEntries) {
  Project p;
  const fs::path a = p.root / "src/a.c";
  // The first three changes in quick succession keep the debounce at 200 ms; the fourth makes the
  // path a burst and raises it to 500.
  for (int i = 0; i < 3; ++i) p.apply({ev(K::Modify, {a})});
  EXPECT_EQ(p.status->snapshot().debounce_ms, 200u);
  p.apply({ev(K::Modify, {a})});
  EXPECT_EQ(p.status->snapshot().debounce_ms, 500u);
  EXPECT_TRUE(p.bursts.at(a).burst);
  // A quiet gap of 300 ms ends the burst: the next change is counted as the first again and the
  // debounce falls back to 200.
  std::this_thread::sleep_for(300ms);
  p.apply({ev(K::Modify, {a})});
  EXPECT_EQ(p.status->snapshot().debounce_ms, 200u);
  EXPECT_EQ(p.bursts.at(a).event_count, 1u);
  // A remove leaves the debounce alone.
  for (int i = 0; i < 4; ++i) p.apply({ev(K::Modify, {a})});
  // The four changes before this brought the path back to a burst, so 500 is in force and a Remove
  // that reset it would show.
  p.apply({ev(K::Remove, {p.root / "gone.c"})});
  EXPECT_EQ(p.status->snapshot().debounce_ms, 500u);

  const auto now = std::chrono::steady_clock::now();
  p.bursts["/old/x.c"] = BurstEntry{now - 11s, now - 10s, 1, false};
  p.bursts["/young/y.c"] = BurstEntry{now - 9s, now - 9s, 1, false};
  // An empty batch still prunes. The entry last touched 10 s ago goes, the one from 9 s ago stays.
  p.apply({});
  EXPECT_EQ(p.bursts.count("/old/x.c"), 0u);
  EXPECT_EQ(p.bursts.count("/young/y.c"), 1u);
}

TEST(ProcessEvents, CancelStopsAtTheNextPathAndStaleGenerationChangesNothing) {
  Project p;
  for (int i = 0; i < 3; ++i) p.tmp.write("c" + std::to_string(i) + ".c", "int c;\n");
  // Set before the batch starts, so not even the first path is handled and nothing is counted.
  p.cancel.store(true);
  p.apply({ev(K::Create, {p.root / "c0.c"}), ev(K::Create, {p.root / "c1.c"})});
  EXPECT_FALSE(p.indexed("c0.c"));
  EXPECT_EQ(p.events(), 0u);
  p.cancel.store(false);

  const auto stale_before = p.index->stale_rejections.load();
  // Called directly to pass a generation that does not match the index. Both the Create and the
  // Remove are turned away, each adding one stale rejection, yet both still count as processed
  // events.
  p.bursts = process_events({ev(K::Create, {p.root / "c2.c"}), ev(K::Remove, {p.root / "src/a.c"})}, p.root, p.index,
                            p.status, p.cancel, p.gen() + 1, std::move(p.bursts));
  EXPECT_FALSE(p.indexed("c2.c"));
  EXPECT_TRUE(p.indexed("src/a.c"));
  EXPECT_EQ(p.index->stale_rejections.load(), stale_before + 2);
  EXPECT_EQ(p.events(), 2u);
}

// A Create for a missing file is not believed at once, as the file may be in the middle of being
// replaced. The retries take at least 700 ms before the entry is removed, and count as one event
// in all.
TEST(ProcessEvents, VanishedFileIsRetriedThenRemoved) {
  Project p;
  fs::remove(p.root / "src/a.c");
  const auto start = std::chrono::steady_clock::now();
  p.apply({ev(K::Create, {p.root / "src/a.c"})});
  EXPECT_FALSE(p.indexed("src/a.c"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_EQ(p.events(), 1u);
}

TEST(ProcessEvents, VanishedFilesShareOneRetryAndHoldUpNoOtherFile) {
  // An edit storm hands over batches in which many files are gone again: each
  // waiting out its own retries made the index trail the disk by minutes.
  Project p;
  std::vector<WatchEvent> batch;
  for (int i = 0; i < 8; ++i) batch.push_back(ev(K::Create, {p.root / ("gone" + std::to_string(i) + ".c")}));
  // Exists from the start but stands behind eight missing files in the batch, so it shows that
  // those do not keep it out.
  p.tmp.write("src/late.c", "int late(void) { return 4; }\n");
  batch.push_back(ev(K::Create, {p.root / "src/late.c"}));
  // back.c does not exist yet when its event is handed over. The thread makes it after 100 ms,
  // well inside the retry time.
  batch.push_back(ev(K::Modify, {p.root / "src/back.c"}));
  // Made again while the retries wait: the shared ladder still finds it.
  std::thread again([&] {
    std::this_thread::sleep_for(100ms);
    p.tmp.write("src/back.c", "int back(void) { return 5; }\n");
  });
  const auto start = std::chrono::steady_clock::now();
  p.apply(std::move(batch));
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the checks, because a failing assertion must not leave the thread running on p.
  again.join();
  EXPECT_TRUE(p.indexed("src/late.c"));
  EXPECT_TRUE(p.indexed("src/back.c"));
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(p.indexed("gone" + std::to_string(i) + ".c"));
  // Eight missing files, late.c and back.c make ten: each path counts once, however often it was
  // retried.
  EXPECT_EQ(p.events(), 10u);
  // Eight ladders one after the other take 6 s; one shared ladder 750 ms.
  EXPECT_LT(took, 4s);
}

}  // namespace
}  // namespace tessarin::watcher
