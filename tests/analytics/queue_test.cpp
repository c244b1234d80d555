// The queue's status record and the rebinding of a server's root: the
// queue stays disabled, poisoned locks say so, and nothing reaches the disk.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "analytics/queue.h"
#include "support/support.h"
#include "tools/core/tool_context.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;

// These tests drive queues through an analytics cell and through a tool context, and judge them by
// drop counters, status results and handle identity. A queue is swapped by storing or rebinding,
// and later offers must count on the queue then in the cell. Poisoning comes from an exception
// thrown while the guard is held: unwinding releases the guard, and the catch keeps the test
// running.
void poison(PoisonableMutex& mu) {
  try {
    auto guard = mu.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
}

// std::get throws if the state is not Disabled, so each path check also proves that the bound
// queue is disabled.
fs::path bound_path(const tools::ToolContext& ctx) {
  auto q = ctx.analytics->load();
  return std::get<analytics::AnalyticsQueue::Disabled>(q->state).database_path;
}

TEST(AnalyticsQueueStatus, DisabledWithNoErrorUntilPoisoned) {
  auto q = analytics::new_analytics_queue(fs::path("/r"));
  auto s = analytics::analytics_queue_status(*q);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->disabled);
  EXPECT_FALSE(s->last_error.has_value());

  // Assembled by hand because the factory yields a disabled queue. The error is set without its
  // lock, as no other thread can see this queue yet.
  auto running = std::make_shared<analytics::AnalyticsQueue>();
  running->counters = std::make_shared<analytics::AnalyticsCounters>();
  running->state = analytics::AnalyticsQueue::Running{};
  running->counters->last_error = "writer failed";
  auto rs = analytics::analytics_queue_status(*running);
  ASSERT_TRUE(rs.ok());
  EXPECT_FALSE(rs->disabled);
  EXPECT_EQ(rs->last_error, std::optional<std::string>("writer failed"));

  // Status now fails as a whole, even for a disabled queue with no error recorded.
  poison(q->counters->last_error_mu);
  auto p = analytics::analytics_queue_status(*q);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "analytics queue error mutex poisoned");
}

// Offers from threads that keep the handle they last read: every offer is
// counted once, a handle stored meanwhile is seen at the next offer, and one
// thread offering to two cells in turn counts each in its own.
TEST(AnalyticsQueueStatus, OffersFollowTheCellsCurrentQueueFromEveryThread) {
  analytics::AnalyticsCell cell;
  auto first = analytics::new_analytics_queue(fs::path("/a"));
  cell.store(first);
  constexpr int kThreads = 8, kEach = 20000;
  std::atomic<int> phase{0};
  std::atomic<int> done{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) analytics::record_tool_call_analytics(cell, "search_text", 1, 0, 0, analytics::OutcomeClass::Found);
      // Raised only after a thread's whole batch, so once the main thread reads 8 the first count
      // is final, while every thread is still alive to offer again.
      done.fetch_add(1);
      while (phase.load() == 0) std::this_thread::yield();
      analytics::record_tool_call_analytics(cell, "search_text", 1, 0, 0, analytics::OutcomeClass::Found);
    });
  }
  while (done.load() < kThreads) std::this_thread::yield();
  // 8 threads times 20000 offers gives 160000. A lost increment would show up as a smaller number.
  EXPECT_EQ(first->counters->dropped_disabled.load(), std::uint64_t{kThreads} * kEach);
  auto second = analytics::new_analytics_queue(fs::path("/b"));
  cell.store(second);
  // Released after the store, so each thread's last offer must find the second queue.
  phase.store(1);
  for (auto& th : pool) th.join();
  // Still 160000: no thread used its old handle for the last offer. The 8 late ones are all on the
  // second queue.
  EXPECT_EQ(first->counters->dropped_disabled.load(), std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(second->counters->dropped_disabled.load(), std::uint64_t{kThreads});

  analytics::AnalyticsCell other;
  auto third = analytics::new_analytics_queue(fs::path("/c"));
  other.store(third);
  // Alternating cells on one thread would expose a remembered handle that is not tied to its cell.
  // The second queue goes from 8 to 11, the third from 0 to 3.
  for (int i = 0; i < 3; ++i) {
    analytics::record_tool_call_analytics(cell, "a", 0, 0, 0, analytics::OutcomeClass::Found);
    analytics::record_tool_call_analytics(other, "b", 0, 0, 0, analytics::OutcomeClass::Found);
  }
  EXPECT_EQ(second->counters->dropped_disabled.load(), std::uint64_t{kThreads} + 3);
  EXPECT_EQ(third->counters->dropped_disabled.load(), 3u);
  // A cell emptied again offers nowhere.
  cell.store(nullptr);
  analytics::record_tool_call_analytics(cell, "a", 0, 0, 0, analytics::OutcomeClass::Found);
  EXPECT_EQ(second->counters->dropped_disabled.load(), std::uint64_t{kThreads} + 3);
}

TEST(AnalyticsQueueStatus, RebindMovesRootAndQueueWithoutFiles) {
  testkit::TempDir tmp;
  const fs::path a = tmp.path() / "a", b = tmp.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  auto ctx = tools::new_tool_context("a", nullptr, a, nullptr);
  EXPECT_EQ(bound_path(ctx), a / ".tessarin/analytics.db");
  for (int i = 0; i < 3; ++i)
    analytics::record_tool_call_analytics(*ctx.analytics, "get_symbol", 10, 0, 1, analytics::OutcomeClass::Found);

  // Holding the old handle keeps that queue alive, so the new one cannot reuse its address and
  // compare equal.
  auto before = ctx.analytics->load();
  tools::rebind_project_root(ctx, b);
  EXPECT_EQ(tools::current_repo_root(ctx), std::optional<fs::path>(b));
  EXPECT_EQ(bound_path(ctx), b / ".tessarin/analytics.db");
  EXPECT_NE(ctx.analytics->load(), before);
  // The same root again still binds a fresh queue.
  auto second = ctx.analytics->load();
  tools::rebind_project_root(ctx, b);
  EXPECT_NE(ctx.analytics->load(), second);

  // Without a root the database path has no prefix and is relative to the working directory.
  tools::rebind_project_root(ctx, std::nullopt);
  EXPECT_FALSE(tools::current_repo_root(ctx).has_value());
  EXPECT_EQ(bound_path(ctx), fs::path(".tessarin/analytics.db"));

  // A poisoned status lock: the root moves, the queue stays.
  tools::rebind_project_root(ctx, a);
  // This queue is bound to a, and it stays in the cell even after the root has become b.
  auto kept = ctx.analytics->load();
  poison(kept->counters->last_error_mu);
  tools::rebind_project_root(ctx, b);
  EXPECT_EQ(tools::current_repo_root(ctx), std::optional<fs::path>(b));
  EXPECT_EQ(ctx.analytics->load(), kept);

  // Checked last, after the offers and all rebinds. The third path is the relative one bound while
  // there was no root.
  EXPECT_FALSE(fs::exists(a / ".tessarin"));
  EXPECT_FALSE(fs::exists(b / ".tessarin"));
  EXPECT_FALSE(fs::exists(".tessarin/analytics.db"));
}

}  // namespace
}  // namespace tessarin
