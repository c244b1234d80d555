#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "runtime/failure_hook.h"
#include "runtime/runtime.h"

namespace tessarin::runtime {
namespace {

namespace asio = boost::asio;

// Hooks stay for the life of the process, so one counter serves the file.
std::atomic<int> g_runs{0};

void add_counting_hook_once() {
  static const bool added = [] {
    add_failure_hook([] { throw std::runtime_error("a hook that fails is passed over"); });
    add_failure_hook([] { g_runs.fetch_add(1); });
    return true;
  }();
  (void)added;
}

template <typename Pred>
bool wait_until(Pred pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

TEST(FailureHook, RunByBothCatchSitesAndTheWorkGoesOn) {
  add_counting_hook_once();
  const int before = g_runs.load();
  Runtime rt(2);
  // A task that throws on a worker, then one on the blocking pool.
  asio::post(rt.io(), [] { throw std::runtime_error("task failure"); });
  ASSERT_TRUE(wait_until([&] { return g_runs.load() >= before + 1; }));
  rt.blocking().submit([] { throw 42; });
  ASSERT_TRUE(wait_until([&] { return g_runs.load() >= before + 2; }));
  // Both keep serving afterwards.
  std::promise<int> p;
  rt.blocking().submit([&p] { p.set_value(7); });
  EXPECT_EQ(p.get_future().get(), 7);
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 3; }()), 3);
}

TEST(FailureHook, TerminateRunsHooksThenThePreviousHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The standard handler's report comes after the hook's line.
  EXPECT_DEATH(
      {
        add_failure_hook([] { std::fputs("failure hook ran\n", stderr); });
        std::terminate();
      },
      "failure hook ran\n(.|\n)*terminate called");
}

}  // namespace
}  // namespace tessarin::runtime
