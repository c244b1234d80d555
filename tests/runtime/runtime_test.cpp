#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "runtime/runtime.h"

using namespace tessarin::runtime;
using namespace std::chrono_literals;

TEST(BlockingPool, GrowsPerTaskUpToItsCapAndRunsEverything) {
  BlockingPool pool(4, 200ms);
  std::latch started(4);
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i)
    pool.submit([&] {
      started.count_down();
      while (!release) std::this_thread::sleep_for(1ms);
      ++done;
    });
  started.wait();  // four tasks run at once: one thread each
  EXPECT_EQ(pool.thread_count(), 4u);
  pool.submit([&] { ++done; });  // queued beyond the cap
  EXPECT_EQ(pool.thread_count(), 4u);
  release = true;
  pool.shutdown();
  EXPECT_EQ(done.load(), 5);
}

TEST(BlockingPool, IdleThreadsLeaveAfterKeepAlive) {
  BlockingPool pool(8, 50ms);
  std::atomic<int> done{0};
  pool.submit([&] { ++done; });
  for (int i = 0; i < 100 && pool.thread_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_EQ(done.load(), 1);
}

TEST(Runtime, SpawnBlockingReturnsValueAndPropagatesExceptions) {
  Runtime rt(2);
  int v = rt.block_on([&]() -> boost::asio::awaitable<int> {
    co_return co_await spawn_blocking(rt.blocking(), [] { return 41 + 1; });
  }());
  EXPECT_EQ(v, 42);
  EXPECT_THROW(rt.block_on([&]() -> boost::asio::awaitable<void> {
    co_await spawn_blocking(rt.blocking(), []() -> int { throw std::runtime_error("boom"); });
  }()),
               std::runtime_error);
}

TEST(Runtime, DeadlineCancelsSlowWorkAndPassesFastWork) {
  Runtime rt(2);
  auto slow = rt.block_on(with_timeout(
      []() -> boost::asio::awaitable<int> {
        co_await sleep_for(5s);
        co_return 1;
      }(),
      20ms));
  EXPECT_FALSE(slow.has_value());
  auto fast = rt.block_on(with_timeout(
      []() -> boost::asio::awaitable<int> {
        co_await sleep_for(1ms);
        co_return 7;
      }(),
      5s));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, 7);
}

TEST(CancellationToken, CallbacksAndChildren) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  int calls = 0;
  auto id = child.on_cancel([&] { ++calls; });
  std::size_t dropped = child.on_cancel([&] { calls += 100; });
  child.unregister(dropped);
  EXPECT_FALSE(child.is_cancelled());
  parent.cancel();
  parent.cancel();  // idempotent
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_EQ(calls, 1);
  child.on_cancel([&] { ++calls; });  // after cancel: runs at once
  EXPECT_EQ(calls, 2);
  (void)id;
  // Cancelling a child leaves the parent alone.
  CancellationToken p2;
  auto c2 = p2.child();
  c2.cancel();
  EXPECT_FALSE(p2.is_cancelled());
}
