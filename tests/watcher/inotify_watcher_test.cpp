/*
 * Checks how raw notifications become batched events: first merging and error texts on their own,
 * then whole sessions on temporary folders with real inotify. A test changes the disk, the
 * session's channel brings back events and errors, and the drain helpers gather them by path in a
 * Seen until a condition holds. Events come in their own time, so tests wait for the wanted paths
 * first and judge full lists of kinds, or absence, only after draining further. Seen keeps adding
 * up, so it is reset before a wait that older events must not satisfy.
 */
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "discovery/discover.h"
#include "support/support.h"
#include "watcher/debouncer.h"
#include "watcher/start_watcher.h"
#include "watcher/watcher_testkit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tessarin::watcher {
namespace {

using testkit::drain_for;
using testkit::drain_through_marker;
using testkit::drain_until;
using testkit::must_start;
using testkit::Seen;
using K = WatchEventKind;

// Append mode keeps the old content and does not truncate, so an existing file sees only a plain
// write.
void append(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::app) << text;
}

// The kind depends on the first and last change in a window. Remove then Create gives Modify,
// because the path existed before and exists again. Create then Remove gives Remove, so a reader
// is told the path is gone even if it never heard of it.
TEST(DebouncerMerge, KindOfAPathsNotifications) {
  struct Row {
    RawChange first, last;
    K want;
  } rows[] = {
      {RawChange::Create, RawChange::Modify, K::Create}, {RawChange::Create, RawChange::Remove, K::Remove},
      {RawChange::Modify, RawChange::Modify, K::Modify}, {RawChange::Remove, RawChange::Create, K::Modify},
      {RawChange::Modify, RawChange::Remove, K::Remove}, {RawChange::Remove, RawChange::Remove, K::Remove},
  };
  for (const Row& r : rows) EXPECT_EQ(merge_kind(r.first, r.last), r.want);
}

TEST(Debouncer, OneEventPerPathAndWindowAndNoEmptyBatches) {
  auto ch = std::make_shared<EventChannel>();
  {
    // With a 100 ms window, the five changes to a.c should leave as one Modify, and b.c's Create
    // and Remove as one Remove.
    Debouncer d(100ms, ch);
    for (int i = 0; i < 5; ++i) d.notify("/r/a.c", RawChange::Modify);
    d.notify("/r/b.c", RawChange::Create);
    d.notify("/r/b.c", RawChange::Remove);
    Seen seen;
    ASSERT_TRUE(drain_until(*ch, seen, [](const Seen& s) { return s.kinds.size() == 2; }));
    // Goes on reading for three more windows. A second event for either path would land here and
    // break the one-element lists below.
    drain_for(*ch, seen, 300ms);
    EXPECT_EQ(seen.kinds["/r/a.c"], std::vector<K>{K::Modify});
    EXPECT_EQ(seen.kinds["/r/b.c"], std::vector<K>{K::Remove});
    // A steady writer gets one event per window, not one per write: events
    // start at least a window apart, however the threads are scheduled.
    const auto first = std::chrono::steady_clock::now();
    // Thirty notifications with 20 ms sleeps take at least 600 ms, which is several windows. That
    // is why at least two events are required: a debouncer that waited for silence would send just
    // one.
    for (int i = 0; i < 30; ++i) {
      d.notify("/r/steady.c", RawChange::Modify);
      std::this_thread::sleep_for(20ms);
    }
    // The span is measured because sleeps can overrun. At 600 ms the upper bound is 600 / 100 + 1
    // = 7 events for 30 notifications, and a slower run raises the bound with it.
    const auto span = std::chrono::steady_clock::now() - first;
    ASSERT_TRUE(drain_until(*ch, seen, [](const Seen& s) { return s.kinds.count("/r/steady.c") != 0; }));
    drain_for(*ch, seen, 300ms);
    const auto n = seen.kinds["/r/steady.c"].size();
    EXPECT_GE(n, 2u);
    EXPECT_LE(n, static_cast<std::size_t>(span / 100ms) + 1);
    // Errors travel through the same channel as events, so a reader needs only one place to wait.
    d.notify_error(generic_error("boom"));
    ASSERT_TRUE(drain_until(*ch, seen, [](const Seen& s) { return !s.errors.empty(); }));
    EXPECT_EQ(watch_error_text(seen.errors[0]), "boom");
    // The closing must be visible while the debouncer still exists, so it comes from finish and
    // not from the destructor.
    d.finish();
    ASSERT_TRUE(drain_until(*ch, seen, [](const Seen& s) { return s.closed; }));
  }
}

// A limit error names its path after " about ", while one without paths ends at its message. A
// generic error gives back its own text, and an I/O error the system's text for its errno.
TEST(WatchErrorText, KindsAndPaths) {
  WatchError limit;
  limit.kind = WatchErrorKind::MaxFilesWatch;
  limit.paths = {"/repo/deep"};
  EXPECT_EQ(watch_error_text(limit), "OS file watch limit reached. about /repo/deep");
  WatchError nf;
  nf.kind = WatchErrorKind::PathNotFound;
  EXPECT_EQ(watch_error_text(nf), "No path was found.");
  EXPECT_EQ(watch_error_text(generic_error("inotify event queue overflow")), "inotify event queue overflow");
  EXPECT_EQ(watch_error_text(io_error(EMFILE)), std::error_code(EMFILE, std::generic_category()).message());
  // may_lose_events tells errors after which changes may have been missed from those where nothing
  // was being watched. EIO belongs to the first kind, a path that was not found to the second.
  EXPECT_TRUE(io_error(EIO).may_lose_events());
  EXPECT_FALSE(nf.may_lose_events());
}

// A start that fails returns the error in the variant. The second call shows that the failure
// leaves nothing behind that blocks a start on the same path once the folder exists.
TEST(StartWatcher, MissingRootIsGenericAndLaterStartSucceeds) {
  tessarin::testkit::TempDir tmp;
  const fs::path root = tmp.path() / "later";
  auto r = start_watcher(root, 50);
  ASSERT_TRUE(std::holds_alternative<WatchError>(r));
  EXPECT_EQ(std::get<WatchError>(r).kind, WatchErrorKind::Generic);
  fs::create_directory(root);
  auto again = start_watcher(root, 50);
  EXPECT_TRUE(std::holds_alternative<WatcherSession>(again));
}

TEST(StartWatcher, NoInotifyInstanceLeftIsAnIoError) {
  tessarin::testkit::TempDir tmp;
  // Take every inotify instance this user may have (max_user_instances),
  // start, and give them back at once. Another process of the user may give
  // one back between the last refusal and the start, which then gets it:
  // that one is taken too and the start tried again.
  std::vector<int> taken;
  int err = 0;
  // Starts as a Generic error, so the Io check at the end cannot pass unless start_watcher itself
  // returned that error.
  StartResult r = generic_error("not reached");
  for (int attempt = 0; attempt < 50; ++attempt) {
    err = 0;
    // The first refusal normally ends this loop. The bound only keeps it from running on where no
    // limit is met.
    for (int i = 0; i < 100000; ++i) {
      const int fd = ::inotify_init1(IN_CLOEXEC);
      if (fd < 0) {
        // errno is saved at once, before another call can change it.
        err = errno;
        break;
      }
      taken.push_back(fd);
    }
    // The start is tried only when the refusal was EMFILE. With another errno, or none, the loop
    // ends and the assertion on err reports it.
    r = err == EMFILE ? start_watcher(tmp.path(), 50) : StartResult(generic_error("not reached"));
    if (!std::holds_alternative<WatcherSession>(r)) break;
    r = generic_error("not reached");  // the session's instance goes back, to be taken next round
  }
  // Given back before the assertions, because a failing ASSERT leaves the test at once and would
  // keep the instances from the tests that follow.
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(err, EMFILE);
  ASSERT_TRUE(std::holds_alternative<WatchError>(r));
  EXPECT_EQ(std::get<WatchError>(r).kind, WatchErrorKind::Io);
  EXPECT_EQ(std::get<WatchError>(r).io.value(), EMFILE);
}

TEST(StartWatcher, FileChangesArriveAsMergedEvents) {
  tessarin::testkit::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("keep.c", "int k;\n");
  tmp.write("src/old.c", "int o;\n");
  auto s = must_start(root);
  Seen seen;
  drain_for(s.channel(), seen, 150ms);
  EXPECT_TRUE(seen.kinds.empty()) << "an idle session sends nothing";

  tmp.write("new.c", "int n;\n");
  append(root / "keep.c", "int k2;\n");
  // A rename inside the tree is expected as two events: Remove for the old name and Create for the
  // new one.
  fs::rename(root / "src/old.c", root / "src/renamed.c");
  ASSERT_TRUE(drain_until(s.channel(), seen, [&](const Seen& x) {
    return x.has(root / "new.c") && x.has(root / "keep.c") && x.has(root / "src/old.c") &&
           x.has(root / "src/renamed.c");
  }));
  // The wait above ends as soon as each path was seen once. Reading on lets later events for the
  // same paths arrive before their full lists are checked.
  ASSERT_TRUE(drain_through_marker(s.channel(), seen, root));
  // A writer descheduled between its create and its write may see them split
  // over two windows: then the write follows as Modify, never as anything else.
  const auto only_modifies = [](const std::vector<K>& ks, std::size_t from) {
    for (std::size_t i = from; i < ks.size(); ++i)
      if (ks[i] != K::Modify) return false;
    return true;
  };
  EXPECT_EQ(seen.kinds[(root / "new.c").string()].front(), K::Create);
  EXPECT_TRUE(only_modifies(seen.kinds[(root / "new.c").string()], 1));
  EXPECT_TRUE(only_modifies(seen.kinds[(root / "keep.c").string()], 0));
  EXPECT_EQ(seen.kinds[(root / "src/old.c").string()], std::vector<K>{K::Remove});
  EXPECT_EQ(seen.kinds[(root / "src/renamed.c").string()], std::vector<K>{K::Create});

  // Without this reset the earlier events for keep.c and new.c would end the next wait before the
  // new changes arrived.
  seen = {};
  fs::remove(root / "keep.c");
  ::truncate((root / "new.c").c_str(), 0);
  ASSERT_TRUE(drain_until(s.channel(), seen,
                          [&](const Seen& x) { return x.has(root / "keep.c") && x.has(root / "new.c"); }));
  ASSERT_TRUE(drain_through_marker(s.channel(), seen, root));
  EXPECT_EQ(seen.last(root / "keep.c"), K::Remove);
  EXPECT_TRUE(only_modifies(seen.kinds[(root / "new.c").string()], 0));
}

// inotify reports the move of a folder as one change of the folder's own name, not of the files in
// it. The session has to turn that into an event per file, also for leaving/c.c, which can no
// longer be listed under the root afterwards.
TEST(StartWatcher, FoldersMovedInMovedOutAndRemoved) {
  tessarin::testkit::TempDir tmp;
  tessarin::testkit::TempDir outside;
  const fs::path root = tmp.path();
  tmp.write("gone/a.c", "int a;\n");
  tmp.write("gone/deep/b.c", "int b;\n");
  tmp.write("leaving/c.c", "int c;\n");
  outside.write("incoming/d.c", "int d;\n");
  outside.write("incoming/sub/e.c", "int e;\n");
  tmp.write("from/f.c", "int f;\n");
  auto s = must_start(root);

  fs::rename(outside.path() / "incoming", root / "incoming");
  fs::rename(root / "leaving", outside.path() / "left");
  fs::remove_all(root / "gone");
  fs::rename(root / "from", root / "to");
  // All four changes are made before anything is read, so they may share windows. Only the last
  // kind of each path is checked.
  Seen seen;
  const std::vector<fs::path> removed = {root / "gone/a.c", root / "gone/deep/b.c", root / "leaving/c.c",
                                         root / "from/f.c"};
  const std::vector<fs::path> created = {root / "incoming/d.c", root / "incoming/sub/e.c", root / "to/f.c"};
  ASSERT_TRUE(drain_until(s.channel(), seen, [&](const Seen& x) {
    for (auto& p : removed)
      if (!x.has(p)) return false;
    for (auto& p : created)
      if (!x.has(p)) return false;
    return true;
  }));
  for (auto& p : removed) EXPECT_EQ(seen.last(p), K::Remove) << p;
  for (auto& p : created) EXPECT_EQ(seen.last(p), K::Create) << p;

  // The moved-in folder is watched: a file written there later shows up.
  seen = {};
  // One write goes into a subfolder of the moved-in folder and one into the renamed folder, so
  // both the depth and the new path name are tested.
  tmp.write("incoming/sub/late.c", "int l;\n");
  tmp.write("to/g.c", "int g;\n");
  ASSERT_TRUE(drain_until(s.channel(), seen, [&](const Seen& x) {
    return x.has(root / "incoming/sub/late.c") && x.has(root / "to/g.c");
  }));
  // The folder that left is not: writes there stay unseen.
  std::ofstream(outside.path() / "left/after.c") << "int x;\n";
  // Absence can only be judged after reading on for a while. A check right after the write would
  // pass simply because nothing had arrived yet.
  ASSERT_TRUE(drain_through_marker(s.channel(), seen, root));
  for (const auto& [p, k] : seen.kinds) EXPECT_EQ(p.find("after.c"), std::string::npos) << p;
}

// The ignore file names only build/. That .git and .tessarin stay silent must therefore come from
// the watcher's own handling of hidden folders, not from the matcher.
TEST(StartWatcher, HiddenAndIgnoredFoldersGetNoWatch) {
  tessarin::testkit::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write(".git/HEAD", "ref\n");
  tmp.write("build/out.c", "int o;\n");
  tmp.write(".gitignore", "build/\n");
  // Built after .gitignore is written, since the matcher is made from the rules on disk. The
  // session is given its own copy through the options.
  auto matcher = discovery::build_gitignore_matcher(root);
  ASSERT_TRUE(matcher);
  InotifyOptions options;
  options.ignore = std::make_shared<discovery::GitignoreMatcher>(*matcher);
  auto s = must_start(root, 50, options);
  tmp.write(".git/objects/x", "blob\n");
  tmp.write("build/new.c", "int n;\n");
  // This folder does not exist when the session starts, so the rule is also tested on a hidden
  // folder that appears later.
  tmp.write(".tessarin/tee/backup.c", "int b;\n");
  Seen seen;
  ASSERT_TRUE(drain_through_marker(s.channel(), seen, root));
  for (const auto& [p, k] : seen.kinds) EXPECT_NE(p, (root / "build/new.c").string());
  for (const auto& [p, k] : seen.kinds) EXPECT_EQ(p.find(".git/"), std::string::npos) << p;
  for (const auto& [p, k] : seen.kinds) EXPECT_EQ(p.find(".tessarin/"), std::string::npos) << p;
}

// d/loop points back to the root, so a walk that followed links would meet the same folders again
// under d/loop/d/loop. The start has to cope with that, and events in d must still come.
TEST(StartWatcher, NamesThatAreNotUtf8AndLinkLoops) {
  tessarin::testkit::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directory(root / "d");
  fs::create_directory_symlink(root, root / "d/loop");
  auto s = must_start(root);
  // The bytes ff and fe cannot occur in UTF-8. The event must carry the name byte for byte, or the
  // lookup by the same path finds nothing.
  const fs::path odd = root / "d" / std::string("bad\xff\xfe.c");
  std::ofstream(odd) << "int x;\n";
  Seen seen;
  ASSERT_TRUE(drain_until(s.channel(), seen, [&](const Seen& x) { return x.has(odd); }));
  EXPECT_EQ(seen.last(odd), K::Create);
}

// Reading stops when the channel closes, so the Remove for a.c must have been delivered before
// that. A reader can rely on hearing of the lost files first.
TEST(StartWatcher, DeletedRootClosesTheChannel) {
  tessarin::testkit::TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  fs::create_directories(root / "src");
  std::ofstream(root / "src/a.c") << "int a;\n";
  auto s = must_start(root);
  fs::remove_all(root);
  Seen seen;
  ASSERT_TRUE(drain_until(s.channel(), seen, [](const Seen& x) { return x.closed; }));
  EXPECT_EQ(seen.last(root / "src/a.c"), K::Remove);
}

TEST(StartWatcher, WatchLimitReportsTheFolderAndKeepsWatching) {
  tessarin::testkit::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("a/x.c", "int x;\n");
  tmp.write("b/y.c", "int y;\n");
  tmp.write("c/z.c", "int z;\n");
  InotifyOptions options;
  // The tree has four folders, the root with a, b and c, so two of them get no watch. Still only
  // one error is expected, not one per folder.
  options.watch_cap_for_testing = 2;  // the root and one folder
  auto s = must_start(root, 50, options);
  Seen seen;
  ASSERT_TRUE(drain_until(s.channel(), seen, [](const Seen& x) { return !x.errors.empty(); }));
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_EQ(seen.errors[0].kind, WatchErrorKind::MaxFilesWatch);
  // Which folder is refused depends on the order the directory is listed in, so only the start of
  // the text is compared. rfind with position 0 returns 0 exactly when the text begins with that
  // prefix.
  EXPECT_EQ(watch_error_text(seen.errors[0]).rfind("OS file watch limit reached. about " + root.string() + "/", 0),
            0u);
  // The root got its watch before the cap was reached, so changes directly in it must still arrive
  // after the error.
  tmp.write("top.c", "int t;\n");
  ASSERT_TRUE(drain_until(s.channel(), seen, [&](const Seen& x) { return x.has(root / "top.c"); }));
}

TEST(StartWatcher, QueueOverflowGivesAnErrorAndTheMissedFiles) {
  long max_queued = 16384;
  // If the file cannot be opened, nothing is extracted and 16384 stays in place.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  tessarin::testkit::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("noise.txt", "");
  tmp.write("doomed.c", "int d;\n");
  InotifyOptions options;
  // Set before the start, so the queue is not emptied while it is being filled. The test keeps the
  // same shared flag and clears it later.
  options.pause_reading_for_testing = std::make_shared<std::atomic<bool>>(true);
  auto s = must_start(root, 50, options);
  // Alternating changes are not merged by the kernel: each is one queued event.
  const int fd = ::open((root / "noise.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Each round makes two changes, a write and a mode change. With a limit of 16384 this gives 8202
  // rounds and 16404 changes, 20 more than fit.
  for (long i = 0; i < max_queued / 2 + 10; ++i) {
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::fchmod(fd, (i % 2) != 0 ? 0644 : 0600);
  }
  ::close(fd);
  std::vector<fs::path> missed;
  // These files and the removal of doomed.c come after the queue is full, so their own
  // notifications are lost. The session can only learn of them by comparing the tree with what it
  // knew before.
  for (int i = 0; i < 20; ++i) missed.push_back(tmp.write("late/f" + std::to_string(i) + ".c", "int f;\n"));
  fs::remove(root / "doomed.c");
  options.pause_reading_for_testing->store(false);
  Seen seen;
  ASSERT_TRUE(drain_until(s.channel(), seen, [&](const Seen& x) {
    for (auto& p : missed)
      if (!x.has(p)) return false;
    return !x.errors.empty() && x.has(root / "doomed.c");
  }));
  EXPECT_EQ(watch_error_text(seen.errors[0]), "inotify event queue overflow");
  EXPECT_EQ(seen.last(root / "doomed.c"), K::Remove);
  // The folder that came during the overflow is watched from then on.
  tmp.write("late/after.c", "int a;\n");
  ASSERT_TRUE(drain_until(s.channel(), seen, [&](const Seen& x) { return x.has(root / "late/after.c"); }));
}

// Has no expectations on events: it passes when each session can be destroyed while notifications
// arrive, without hanging or crashing.
TEST(StartWatcher, DroppingTheSessionWhileChangesKeepComing) {
  tessarin::testkit::TempDir tmp;
  const fs::path root = tmp.path();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Fifty names are used in turn, so the first writes create files and later ones truncate and
      // rewrite them.
      std::ofstream(root / ("w" + std::to_string(i % 50) + ".c")) << i;
    }
  });
  for (int round = 0; round < 5; ++round) {
    auto s = must_start(root, 20);
    // Three windows of 20 ms, so the session is likely to be in the middle of work when the round
    // ends and destroys it.
    std::this_thread::sleep_for(60ms);
  }
  // The writer ends only on this flag, so it has to be set before the join.
  stop.store(true);
  writer.join();
}

}  // namespace
}  // namespace tessarin::watcher
