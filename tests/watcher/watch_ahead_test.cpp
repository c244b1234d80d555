// Watches placed while the index is made: their probe is on the status at
// once, with the folders the supervisor would watch; the supervisor's first
// start takes them instead of starting its own, and a change made before it
// started reaches it; watches never taken, taken for another root or placed
// after the take leave no probe on the status.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "live_index/version/shared_index.h"
#include "runtime/runtime.h"
#include "support/git_repo.h"
#include "support/support.h"
#include "watcher/supervisor.h"
#include "watcher/watch_ahead.h"
#include "watcher/watcher_testkit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tessarin::watcher {
namespace {

using testkit::eventually;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A git work tree with an ignored folder beside a source folder.
struct Tree {
  tessarin::testkit::TempDir tmp;
  fs::path root = tmp.path() / "repo";
  tessarin::testkit::GitRepo repo{root};
  Tree() {
    repo.commit_files({{".gitignore", "build/\n"}, {"src/a.c", "int a;\n"}}, "one", 1700000000);
    write(root / "build" / "out.o", "x");
  }
};

TEST(WatchAhead, TheProbeCoversWhatTheSupervisorWouldWatchAndItsFirstStartTakesTheWatches) {
  Tree t;
  auto status = new_watcher_status();
  auto ahead = std::make_shared<WatchAhead>(t.root, status);
  ASSERT_TRUE(ahead->start());
  const auto probe = status->activity();
  ASSERT_NE(probe, nullptr);
  EXPECT_TRUE(probe->covers_folder(t.root / "src"));
  EXPECT_FALSE(probe->covers_folder(t.root / "build"));  // the index's ignore rules, read from the same files
  EXPECT_TRUE(ahead->start());                           // placed once: a second start finds them
  EXPECT_EQ(status->activity(), probe);

  // Changed before any supervisor runs: the event waits for it.
  write(t.root / "src" / "a.c", "int a = 2;\n");
  runtime::Runtime rt{2};
  auto index = live_index::new_shared_index(live_index::new_empty_live_index());
  std::mutex mu;
  std::set<fs::path> applied;
  int sources = 0;
  SupervisorOptions o;
  o.pool = &rt.blocking();
  o.ahead = ahead;
  o.source = [&](const fs::path&, std::uint64_t) -> StartResult {
    std::lock_guard lock(mu);
    ++sources;
    return WatcherSession(nullptr, std::make_shared<EventChannel>());
  };
  o.start_sweep = [](auto&&...) {};
  o.periodic_sweep = [](auto&&...) {};
  o.coupling_tick = [](auto&&...) {};
  o.apply_events = [&](std::vector<WatchEvent> events, const fs::path&, const auto&, const auto&,
                       const std::atomic<bool>&, std::uint64_t, PathBurstMap m) {
    std::lock_guard lock(mu);
    for (const WatchEvent& e : events) applied.insert(e.paths.begin(), e.paths.end());
    return m;
  };
  auto handle = spawn_watcher_task(rt.executor(), t.root, index, status, o);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return applied.contains(t.root / "src" / "a.c");
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(sources, 0);
  }
  EXPECT_EQ(status->activity(), probe);
  EXPECT_FALSE(ahead->take(t.root).has_value());  // the supervisor's now
  EXPECT_FALSE(ahead->start());
  handle.cancel_flag()->store(true);
  ASSERT_TRUE(handle.wait_finished(20s));
  EXPECT_EQ(status->activity(), nullptr);
}

TEST(WatchAhead, WatchesNotTakenLeaveNoProbeOnTheStatus) {
  struct Row {
    const char* name;
    bool take_first;       // the supervisor started before the watches were placed
    bool take_other_root;  // taken by a start over another root
  } rows[] = {{"never taken", false, false}, {"placed after the take", true, false}, {"another root", false, true}};
  for (const Row& r : rows) {
    Tree t;
    auto status = new_watcher_status();
    {
      WatchAhead ahead(t.root, status);
      if (r.take_first) {
        EXPECT_FALSE(ahead.take(t.root).has_value()) << r.name;
      }
      EXPECT_EQ(ahead.start(), !r.take_first) << r.name;
      if (r.take_other_root) {
        EXPECT_FALSE(ahead.take(t.root / "src").has_value()) << r.name;
        EXPECT_EQ(status->activity(), nullptr) << r.name;
      }
    }
    EXPECT_EQ(status->activity(), nullptr) << r.name;
  }
}

// Placed early on one thread and asked for again by the listing on another:
// one set of watches, whose probe is the status's.
TEST(WatchAhead, StartsAtOnceShareOnePlacing) {
  Tree t;
  auto status = new_watcher_status();
  WatchAhead ahead(t.root, status);
  std::atomic<int> placed{0};
  {
    std::vector<std::jthread> starts;
    for (int i = 0; i < 4; ++i) starts.emplace_back([&] { placed += ahead.start() ? 1 : 0; });
  }
  EXPECT_EQ(placed.load(), 4);
  auto session = ahead.take(t.root);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(status->activity(), session->activity());
  EXPECT_FALSE(ahead.take(t.root).has_value());
}

TEST(WatchAhead, TheSameProbeAttachedAgainIsNoNewAttachment) {
  Tree t;
  auto status = new_watcher_status();
  int attached = 0;
  status->set_activity_listener([&] { ++attached; });
  WatchAhead ahead(t.root, status);
  ASSERT_TRUE(ahead.start());
  EXPECT_EQ(attached, 1);
  auto session = ahead.take(t.root);
  ASSERT_TRUE(session.has_value());
  status->set_activity(session->activity());  // as the supervisor does on its start
  EXPECT_EQ(attached, 1);
  status->set_activity(nullptr);
  status->set_activity(session->activity());  // a restart attaches anew
  EXPECT_EQ(attached, 2);
}

}  // namespace
}  // namespace tessarin::watcher
