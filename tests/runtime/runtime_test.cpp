#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes count the bytes their allocator has handed out.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.h"

using namespace tessarin::runtime;
using namespace std::chrono_literals;

// Submits as many tasks as `started` counts, each holding a thread until
// `release` and counting into `done`; returns once all of them run.
void hold_threads(BlockingPool& pool, std::latch& started, int n, const std::atomic<bool>& release,
                  std::atomic<int>& done) {
  for (int i = 0; i < n; ++i)
    pool.submit([&] {
      started.count_down();
      while (!release) std::this_thread::sleep_for(1ms);
      ++done;
    });
  started.wait();
}

TEST(BlockingPool, GrowsPerTaskUpToItsCapAndRunsEverything) {
  BlockingPool pool(4, 200ms);
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  std::latch started(4);
  hold_threads(pool, started, 4, release, done);  // four tasks run at once: one thread each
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

TEST(BlockingPool, WarmThreadsAreThereBeforeWorkAndOutstayTheKeepAlive) {
  BlockingPool pool(8, 30ms);
  pool.keep_warm(3);
  EXPECT_EQ(pool.thread_count(), 3u);  // started ahead of any task
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  std::latch started(5);
  hold_threads(pool, started, 5, release, done);  // a crowd beyond the warm ones still gets a thread each
  EXPECT_EQ(pool.thread_count(), 5u);
  release = true;
  for (int i = 0; i < 200 && pool.thread_count() != 3; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(150ms);  // several keep-alives: the warm three stay
  EXPECT_EQ(pool.thread_count(), 3u);
  pool.submit([&] { ++done; });
  pool.keep_warm(64);  // capped at the pool's size
  EXPECT_EQ(pool.thread_count(), 8u);
  pool.shutdown();
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(Runtime, OnDemandWorkersRunNothingUntilStarted) {
  Runtime rt(2, WorkerStart::on_demand);
  std::promise<void> ran, served;
  auto done = ran.get_future();
  auto serve_done = served.get_future();
  boost::asio::post(rt.executor(), [&] { ran.set_value(); });
  boost::asio::post(rt.serving_executor(), [&] { served.set_value(); });
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(serve_done.wait_for(0ms), std::future_status::timeout);
  rt.start_workers();
  rt.start_workers();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(serve_done.wait_for(10s), std::future_status::ready);
  // block_on starts them itself.
  Runtime lazy(1, WorkerStart::on_demand);
  EXPECT_EQ(lazy.block_on([]() -> boost::asio::awaitable<int> { co_return 7; }()), 7);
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

// The race keeps the rules of asio's `||`: a failed operation leaves the
// deadline standing, a cancellation that stops both sides is thrown, and a
// result need not be default-constructible.
TEST(Runtime, DeadlineRaceFollowsTheFirstSideThatDidNotFail) {
  Runtime rt(2);
  const auto t0 = std::chrono::steady_clock::now();
  auto failed = rt.block_on(with_timeout(
      []() -> boost::asio::awaitable<int> {
        co_await sleep_for(1ms);
        throw std::runtime_error("boom");
      }(),
      50ms));
  EXPECT_FALSE(failed.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_FALSE(rt.block_on(with_timeout(
      []() -> boost::asio::awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("boom");
      }(),
      20ms)));

  struct NoDefault {
    explicit NoDefault(int v) : v(v) {}
    int v;
  };
  auto made = rt.block_on(with_timeout([]() -> boost::asio::awaitable<NoDefault> { co_return NoDefault(3); }(), 5s));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->v, 3);

  // Cancelled from outside: both sides stop, and the caller sees a failure.
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  std::promise<std::exception_ptr> outcome;
  boost::asio::co_spawn(
      rt.executor(),
      with_timeout([]() -> boost::asio::awaitable<int> {
        co_await sleep_for(5s);
        co_return 1;
      }(), 5s),
      boost::asio::bind_cancellation_slot(signal->slot(), [&outcome](std::exception_ptr e, std::optional<int>) {
        outcome.set_value(e);
      }));
  std::this_thread::sleep_for(20ms);
  boost::asio::post(rt.executor(), [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_NE(f.get(), nullptr);
}

// Work that ends just as its deadline passes, on a loop run by several
// threads: the side that wins cancels the other while that side completes,
// and the race must not free the deadline's timer under that cancel (the
// sanitizer build sees a use after free when it does).
TEST(Runtime, DeadlinesThatTieWithTheirWorkOnManyThreadsEndCleanly) {
  Runtime rt(4);
  std::atomic<int> ended{0};
  constexpr int kRaces = 64;
  constexpr int kRounds = 40;
  std::promise<void> all;
  for (int r = 0; r < kRaces; ++r) {
    boost::asio::co_spawn(
        rt.executor(),
        [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            const auto d = std::chrono::microseconds(200 + (i % 5) * 100);
            auto v = co_await with_timeout(
                [d]() -> boost::asio::awaitable<int> {
                  co_await sleep_for(d);
                  co_return 1;
                }(),
                d);
            (void)v;
            co_await with_timeout(sleep_for(d), d);
          }
          if (ended.fetch_add(1) + 1 == kRaces) all.set_value();
        },
        boost::asio::detached);
  }
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ended.load(), kRaces);
}

// A cancel from outside the race's strand while the work ends: it reaches
// the strand queued behind the race's last steps, and by then the awaiting
// coroutine may have resumed and dropped what forwarded it. The queued cancel
// must find nothing freed (the sanitizer build saw a use after free).
TEST(Runtime, ACancelArrivingAsTheRaceEndsTouchesNothingFreed) {
  namespace asio = boost::asio;
  Runtime rt(3);
  constexpr int kRounds = 3000;
  std::mt19937 random(7);
  int answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto parent = asio::make_strand(rt.executor());
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::promise<void> ended;
    const int steps = round % 3;
    asio::co_spawn(
        parent,
        [&, steps]() -> asio::awaitable<void> {
          // The cancel is the race's to see: this coroutine goes on.
          co_await asio::this_coro::throw_if_cancelled(false);
          auto work = [steps]() -> asio::awaitable<int> {
            for (int i = 0; i < steps; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_return 7;
          };
          try {
            if (steps == 1) {
              (void)co_await with_timeout(sleep_for(std::chrono::microseconds(0)), 10s);
            } else {
              (void)co_await with_timeout(work(), 10s);
            }
          } catch (...) {
          }
          // Waits after the race take the slot the forwarder lived in.
          for (int i = 0; i < 2; ++i) {
            asio::steady_timer timer(co_await asio::this_coro::executor, 0ms);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          }
          ended.set_value();
        },
        asio::bind_cancellation_slot(signal->slot(), asio::detached));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40));
    asio::post(parent, [signal] { signal->emit(asio::cancellation_type::terminal); });
    if (ended.get_future().wait_for(10s) == std::future_status::ready) ++answered;
  }
  EXPECT_EQ(answered, kRounds);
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

// ---- pool and cancellation faults, one scenario a row ----

namespace {

// A /proc/self/status field in kB ("VmSize", "Threads").
long proc_status(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Threads that idle out must give their stacks back: a hundred spawn/idle-out
// cycles of 8 MiB stacks would otherwise add some 800 MiB of mappings.
void idle_out_threads_give_back_their_stacks() {
  BlockingPool pool(4, 1ms);
  auto cycle = [&] {
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    ran.get_future().wait();
    return wait_until([&] { return pool.thread_count() == 0; });
  };
  ASSERT_TRUE(cycle());  // the first thread may bring a sanitizer's helper thread along
  long threads_before = proc_status("Threads");
  long vm_before = proc_status("VmSize");
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(cycle()) << "cycle " << i;
  long grown_mib = (proc_status("VmSize") - vm_before) / 1024;
  ::testing::Test::RecordProperty("vm_growth_mib", std::to_string(grown_mib));
  EXPECT_LT(grown_mib, 200) << "virtual size grew by " << grown_mib << " MiB";
  EXPECT_TRUE(wait_until([&] { return proc_status("Threads") <= threads_before; }));
}

// With one idle thread, two tasks submitted back to back must not share it:
// the first waits for the second, which needs a thread of its own.
void back_to_back_tasks_get_a_thread_each() {
  BlockingPool pool(4, 10s);
  std::promise<void> warm;
  pool.submit([&] { warm.set_value(); });
  warm.get_future().wait();
  std::this_thread::sleep_for(50ms);  // let the thread go idle
  ASSERT_EQ(pool.thread_count(), 1u);
  std::promise<void> b_ran;
  std::promise<bool> a_saw_b;
  auto b_done = b_ran.get_future().share();
  pool.submit([&, b_done] { a_saw_b.set_value(b_done.wait_for(5s) == std::future_status::ready); });
  pool.submit([&] { b_ran.set_value(); });
  EXPECT_TRUE(a_saw_b.get_future().get());
  EXPECT_EQ(pool.thread_count(), 2u);
  pool.shutdown();
}

// A deadline cuts blocking work short: the timeout resolves while the work
// still runs (it ends only when released, or after 5 s on its own).
void timeout_cuts_blocking_work_short() {
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  auto work = [&] {
    wait_until([&] { return release.load(); }, 5s);
    ++finished;
    return 1;
  };
  Runtime rt(2);
  auto start = std::chrono::steady_clock::now();
  auto value = rt.block_on(with_timeout(spawn_blocking(rt.blocking(), work), 100ms));
  EXPECT_FALSE(value.has_value());
  bool done = rt.block_on(with_timeout(spawn_blocking(rt.blocking(), [&] { (void)work(); }), 100ms));
  EXPECT_FALSE(done);
  EXPECT_EQ(finished.load(), 0) << "the timeout waited for the work";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  release = true;
  // Work that ends first still delivers its value.
  auto fast = rt.block_on(with_timeout(spawn_blocking(rt.blocking(), [] { return 7; }), 5s));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, 7);
  rt.blocking().shutdown();
  EXPECT_EQ(finished.load(), 2);
}

// A deadline cuts the wait for a pool-loop coroutine short while the
// coroutine runs on to its end; one that ends first delivers, and its
// exception reaches the awaiter.
asio::awaitable<void> wait_for_release(std::shared_ptr<std::atomic<bool>> release,
                                       std::shared_ptr<std::atomic<int>> finished) {
  for (int i = 0; i < 500 && !release->load(); ++i) co_await sleep_for(10ms);
  ++*finished;
}

asio::awaitable<void> fails() {
  co_await sleep_for(1ms);
  throw std::runtime_error("pool loop failure");
}

void timeout_leaves_a_pool_loop_coroutine_running() {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<int>>(0);
  Runtime rt(2);
  const auto start = std::chrono::steady_clock::now();
  std::function<asio::awaitable<void>()> slow = [release, finished] { return wait_for_release(release, finished); };
  EXPECT_FALSE(rt.block_on(with_timeout(run_on_pool_loop(rt.blocking(), slow), 100ms)));
  EXPECT_EQ(finished->load(), 0) << "the timeout waited for the coroutine";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  release->store(true);
  EXPECT_TRUE(wait_until([&] { return finished->load() == 1; }));
  EXPECT_TRUE(rt.block_on(with_timeout(run_on_pool_loop(rt.blocking(), slow), 5s)));
  EXPECT_EQ(finished->load(), 2);
  std::function<asio::awaitable<void>()> failing = [] { return fails(); };
  EXPECT_THROW(rt.block_on(run_on_pool_loop(rt.blocking(), failing)), std::runtime_error);
}

// Where the work of a pool-loop coroutine runs: a blocking job nothing can
// cancel runs in place on the coroutine's own thread, one raced with a
// deadline on another pool thread; the awaiter resumes on its own strand;
// work the coroutine leaves on its loop runs to its end afterwards.
struct Placement {
  std::thread::id coroutine, in_place, raced;
  int first_of_two = 0;
  bool resumed_on_strand = false;
};

asio::awaitable<void> note_leftover(std::shared_ptr<std::atomic<bool>> done) {
  co_await sleep_for(20ms);
  done->store(true);
}

asio::awaitable<void> place_jobs(BlockingPool& pool, Placement& out, std::shared_ptr<std::atomic<bool>> leftover) {
  using namespace asio::experimental::awaitable_operators;
  out.coroutine = std::this_thread::get_id();
  out.in_place = co_await spawn_blocking(pool, [] { return std::this_thread::get_id(); });
  auto raced = co_await with_timeout(spawn_blocking(pool, [] { return std::this_thread::get_id(); }), 5s);
  if (raced) out.raced = *raced;
  // Two jobs raced with no timer: while both run the loop has nothing of its
  // own to do, and must not end under the wait.
  auto first = co_await (spawn_blocking(pool, [] { return (std::this_thread::sleep_for(20ms), 1); }) ||
                         spawn_blocking(pool, [] { return (std::this_thread::sleep_for(200ms), 2); }));
  out.first_of_two = first.index() == 0 ? std::get<0>(first) : 0;
  asio::co_spawn(co_await asio::this_coro::executor, note_leftover(std::move(leftover)), asio::detached);
}

asio::awaitable<void> await_placed(BlockingPool& pool, asio::strand<asio::any_io_executor> strand, Placement& out,
                                   std::shared_ptr<std::atomic<bool>> leftover) {
  std::function<asio::awaitable<void>()> start = [&pool, &out, leftover] { return place_jobs(pool, out, leftover); };
  co_await run_on_pool_loop(pool, std::move(start));
  out.resumed_on_strand = strand.running_in_this_thread();
}

void pool_loop_runs_its_jobs_in_place_and_resumes_the_awaiter_on_its_strand() {
  Runtime rt(4);
  Placement placed;
  auto leftover = std::make_shared<std::atomic<bool>>(false);
  auto strand = asio::make_strand(rt.executor());
  auto done = asio::co_spawn(strand, await_placed(rt.blocking(), strand, placed, leftover), asio::use_future);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the coroutine's loop ended under a wait";
  done.get();
  EXPECT_EQ(placed.first_of_two, 1);
  EXPECT_EQ(placed.in_place, placed.coroutine) << "an uncancellable job went to another thread";
  EXPECT_NE(placed.raced, placed.coroutine) << "a job raced with a deadline ran in place";
  EXPECT_NE(placed.raced, std::thread::id());
  EXPECT_TRUE(placed.resumed_on_strand) << "the awaiter resumed off its own strand";
  EXPECT_TRUE(wait_until([&] { return leftover->load(); })) << "work left on the loop was dropped";
}

// Tasks handed to threads whose keep-alive runs out at that moment: each
// task still runs once, and the threads still idle out afterwards. Bursts
// land at and around the 1 ms keep-alive.
void hand_offs_racing_the_keep_alive_lose_no_task() {
  BlockingPool pool(6, 1ms);
  std::atomic<int> ran{0};
  std::mt19937 rng(55);
  int submitted = 0;
  for (int burst = 0; burst < 400; ++burst) {
    const int n = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i, ++submitted) pool.submit([&] { ++ran; });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2500));
  }
  EXPECT_TRUE(wait_until([&] { return ran.load() == submitted; }, 20s)) << ran.load() << " of " << submitted << " ran";
  EXPECT_TRUE(wait_until([&] { return pool.thread_count() == 0; }));
  pool.shutdown();
  EXPECT_EQ(ran.load(), submitted);
}

// Coroutines on every serving loop await pool jobs from many pool threads at
// once: each resumes on its own loop's thread, and none is left waiting (a
// lost wake of a loop that has nothing else to do would hang it).
asio::awaitable<int> await_pool_jobs(BlockingPool& pool, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  auto& loop = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  int off_loop = 0;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      co_await spawn_blocking(pool, [i] { return i; });
    } else {
      co_await run_on_pool_loop(pool, []() -> asio::awaitable<void> { co_return; });
    }
    if (!loop.get_executor().running_in_this_thread()) ++off_loop;
  }
  co_return off_loop;
}

void pool_ends_resume_every_serving_loop_on_its_own_thread() {
  Runtime rt(2);
  std::vector<std::future<int>> done;
  for (std::size_t i = 0; i < 8 * rt.serving_loop_count(); ++i)
    done.push_back(asio::co_spawn(rt.next_serving_executor(), await_pool_jobs(rt.blocking(), 300), asio::use_future));
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "a serving loop missed a pool job's end";
    EXPECT_EQ(f.get(), 0) << "resumed off its serving loop";
  }
}

// A child that dies takes its registration off the parent.
void dead_children_leave_the_parent() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  CancellationToken parent;
  { auto warm = parent.child(); }
  std::size_t before = __sanitizer_get_current_allocated_bytes();
  for (int i = 0; i < 20000; ++i) {
    auto c = parent.child();
    if (i % 2) c.cancel();
  }
  std::size_t after = __sanitizer_get_current_allocated_bytes();
  EXPECT_LT(after, before + 64 * 1024) << "parent kept " << (after - before) << " bytes for dead children";
  // A live child is still cancelled with its parent.
  auto live = parent.child();
  parent.cancel();
  EXPECT_TRUE(live.is_cancelled());
#else
  GTEST_SKIP() << "needs a sanitizer allocator to count bytes";
#endif
}

// A pool whose thread starts can be made to fail, as they do when the
// process is out of threads or address space.
class FlakyPool : public BlockingPool {
 public:
  using BlockingPool::BlockingPool;
  ~FlakyPool() override { shutdown(); }
  std::atomic<bool> fail{false};

 protected:
  std::thread start_thread(std::function<void()> body) override {
    if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread start");
    return BlockingPool::start_thread(std::move(body));
  }
};

void thread_that_cannot_start_leaves_the_pool_usable() {
  FlakyPool pool(4, 10s);
  std::atomic<int> ran{0};
  // No thread at all: the caller hears of it and the task is not kept.
  pool.fail = true;
  EXPECT_THROW(pool.submit([&] { ++ran; }), std::system_error);
  EXPECT_EQ(pool.thread_count(), 0u);
  Runtime rt(1);
  EXPECT_THROW(rt.block_on(spawn_blocking(pool, [] { return 1; })), std::system_error);
  pool.fail = false;
  std::promise<void> release;
  auto released = release.get_future().share();
  pool.submit([released] { released.wait(); });
  // A busy thread exists: the task waits for it instead of failing.
  pool.fail = true;
  EXPECT_NO_THROW(pool.submit([&] { ++ran; }));
  EXPECT_EQ(pool.thread_count(), 1u);
  release.set_value();
  EXPECT_TRUE(wait_until([&] { return ran.load() == 1; }));
  pool.fail = false;
  EXPECT_EQ(rt.block_on(spawn_blocking(pool, [] { return 5; })), 5);
  pool.shutdown();  // returns: no thread is counted that never started
  EXPECT_EQ(pool.thread_count(), 0u);
}

struct Scenario {
  const char* name;
  void (*run)();
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class RuntimeScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(RuntimeScenario, Holds) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(
    Runtime, RuntimeScenario,
    ::testing::Values(Scenario{"IdleOutThreadsGiveBackTheirStacks", &idle_out_threads_give_back_their_stacks},
                      Scenario{"BackToBackTasksGetAThreadEach", &back_to_back_tasks_get_a_thread_each},
                      Scenario{"TimeoutCutsBlockingWorkShort", &timeout_cuts_blocking_work_short},
                      Scenario{"TimeoutLeavesAPoolLoopCoroutineRunning", &timeout_leaves_a_pool_loop_coroutine_running},
                      Scenario{"PoolLoopRunsItsJobsInPlaceAndResumesTheAwaiterOnItsStrand",
                               &pool_loop_runs_its_jobs_in_place_and_resumes_the_awaiter_on_its_strand},
                      Scenario{"DeadChildrenLeaveTheParent", &dead_children_leave_the_parent},
                      Scenario{"HandOffsRacingTheKeepAliveLoseNoTask", &hand_offs_racing_the_keep_alive_lose_no_task},
                      Scenario{"PoolEndsResumeEveryServingLoopOnItsOwnThread",
                               &pool_ends_resume_every_serving_loop_on_its_own_thread},
                      Scenario{"ThreadThatCannotStartLeavesThePoolUsable",
                               &thread_that_cannot_start_leaves_the_pool_usable}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
