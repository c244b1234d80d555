#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.h"
#include "tools/core/index_switch.h"

using tessarin::tools::IndexSwitchLock;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

struct Turns {
  std::mutex mu;
  std::vector<int> order;
  std::optional<std::promise<void>> release_first;
};

asio::awaitable<void> take_once(std::shared_ptr<IndexSwitchLock> lock) { auto held = co_await lock->acquire(); }

// Takes the lock, notes its turn on the thread it resumed on, and holds the
// lock until `hold` is ready (when given).
asio::awaitable<void> take_in_turn(std::shared_ptr<IndexSwitchLock> lock, std::shared_ptr<Turns> turns, int who,
                                   std::shared_future<void> hold, std::thread::id* resumed_on) {
  auto held = co_await lock->acquire();
  *resumed_on = std::this_thread::get_id();
  {
    std::lock_guard g(turns->mu);
    turns->order.push_back(who);
  }
  if (hold.valid()) hold.wait();
}

}  // namespace

// The first taker ran on a loop that is gone by the time the others come:
// the lock must not depend on it. Later takers on three other loops get it
// in arrival order, each resuming on its own loop's thread.
TEST(IndexSwitchLock, OutlivesTheFirstTakersLoopAndServesAnyLoopInTurn) {
  auto lock = std::make_shared<IndexSwitchLock>();
  {
    asio::io_context gone;
    asio::co_spawn(gone, take_once(lock), asio::detached);
    gone.run();
  }
  auto turns = std::make_shared<Turns>();
  std::promise<void> release;
  std::shared_future<void> hold = release.get_future().share();
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> loop_threads(3), resumed(3);
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    done.push_back(asio::co_spawn(*loops.back(),
                                  take_in_turn(lock, turns, i, i == 0 ? hold : std::shared_future<void>(), &resumed[i]),
                                  asio::use_future));
    // Run by the loop after the taker's first steps: by then the taker
    // holds the lock or waits for it, so the next one arrives after it.
    // The first holds its loop until released, and is seen by its turn.
    std::future<void> arrived = asio::post(*loops.back(), asio::use_future);
    threads.emplace_back([&io = *loops.back()] { io.run(); });
    loop_threads[i] = threads.back().get_id();
    if (i == 0) {
      const auto took_its_turn = [&] {
        std::lock_guard g(turns->mu);
        return !turns->order.empty();
      };
      for (int tries = 0; tries < 10000 && !took_its_turn(); ++tries) std::this_thread::sleep_for(1ms);
    } else {
      EXPECT_EQ(arrived.wait_for(10s), std::future_status::ready) << "taker " << i << " never started";
    }
  }
  release.set_value();
  for (auto& d : done) ASSERT_EQ(d.wait_for(10s), std::future_status::ready);
  for (auto& t : threads) t.join();
  EXPECT_EQ(turns->order, (std::vector<int>{0, 1, 2}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resumed[i], loop_threads[i]) << "taker " << i << " resumed off its loop";
}
