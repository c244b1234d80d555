/*
 * Checks that waiters get units from FairSemaphore, and entry to FairRwGate, strictly in order of
 * arrival, also when some of them time out, are cancelled or meet a closed semaphore. Most tests
 * use Loop, which starts each wait as a coroutine on an io_context polled by the test's own
 * thread, and returns a Probe the coroutine fills in. Because each Loop call drains the context
 * before it returns, the next line can check the outcome without sleeping. One test compares the
 * semaphore with a simple queue model under random traffic, and another runs it on several threads
 * through Runtime.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/fair_rw_gate.h"
#include "runtime/fair_semaphore.h"
#include "runtime/runtime.h"

using namespace tessarin::runtime;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// One waiter as the caller sees it; `log` records the order of endings.
struct Probe {
  int id = 0;
  std::size_t units = 0;
  // Stays empty while the wait goes on, and also after a cancel, which sets `aborted` instead.
  std::optional<AcquireStatus> status;
  bool aborted = false;
  // Keeps the granted units after the coroutine has ended, until a test releases them.
  SemaphoreGuard guard;
  // The waiting coroutine shares ownership of the probe, so the signal lives at least as long as
  // the wait bound to its slot.
  asio::cancellation_signal cancel;
  std::vector<int>* log = nullptr;
  bool pending() const { return !status && !aborted; }
};

// The arguments are taken by value because the coroutine outlives the call that makes it. A copied
// semaphore is a handle to the same pool: the tests read the counts through their own object.
asio::awaitable<void> wait_on(FairSemaphore sem, std::optional<std::chrono::milliseconds> timeout,
                              std::shared_ptr<Probe> p) {
  // Timeout and close come back as a status, but a cancel is thrown out of the co_await as a
  // system_error.
  try {
    auto r = co_await sem.acquire(p->units, timeout);
    p->status = r.status;
    // Without this move the units would go back to the pool as soon as `r` is destroyed.
    p->guard = std::move(r.guard);
  } catch (const boost::system::system_error&) {
    p->aborted = true;
  }
  // Logged after the outcome is stored, so whoever reads an id from the log finds its probe
  // settled.
  if (p->log) p->log->push_back(p->id);
}

asio::awaitable<void> wait_gate(FairRwGate gate, bool exclusive, std::optional<std::chrono::milliseconds> timeout,
                                std::shared_ptr<Probe> p) {
  try {
    GateResult r;
    if (exclusive) {
      r = co_await gate.acquire_exclusive(timeout);
    } else {
      r = co_await gate.acquire_shared(timeout);
    }
    p->status = r.status;
    p->guard = std::move(r.guard);
  } catch (const boost::system::system_error&) {
    p->aborted = true;
  }
}

// Takes `n` units, notes the peak in use, holds them briefly.
asio::awaitable<void> hold_briefly(FairSemaphore s, std::size_t n, std::optional<std::chrono::milliseconds> t,
                                   std::atomic<long>* use, std::atomic<long>* top) {
  auto r = co_await s.acquire(n, t);
  // A timed-out wait holds nothing and must not touch the counters. A cancelled one never gets
  // here, since the exception leaves the coroutine.
  if (!r) co_return;
  const long units = static_cast<long>(n);
  // fetch_add returns the old value, so the units are added once more: with 5 in use and n = 3,
  // `now` is 8.
  long now = use->fetch_add(units) + units;
  long prev = top->load();
  // A failed exchange reloads `prev`, so the loop ends once this peak is stored or another thread
  // has stored one at least as high.
  while (now > prev && !top->compare_exchange_weak(prev, now)) {
  }
  // Declared after `r` and so destroyed before it: the count drops before the units return to the
  // pool. In the other order a new holder could be counted while this one still is, and the peak
  // could pass the capacity.
  struct Leave {  // also when the sleep below is cancelled
    std::atomic<long>* use;
    long units;
    ~Leave() { use->fetch_sub(units); }
  } leave{use, units};
  co_await sleep_for(200us);
}

// A single-threaded loop: every step is drained before the next one, so the
// order of arrivals is the order of the calls.
class Loop {
 public:
  std::shared_ptr<Probe> acquire(FairSemaphore& sem, std::size_t units,
                                 std::optional<std::chrono::milliseconds> timeout = {}, int id = 0,
                                 std::vector<int>* log = nullptr) {
    auto p = std::make_shared<Probe>();
    p->id = id;
    p->units = units;
    p->log = log;
    asio::co_spawn(io, wait_on(sem, timeout, p), asio::bind_cancellation_slot(p->cancel.slot(), asio::detached));
    // Runs the coroutine up to its first real wait or to its end, so a wait that can be granted at
    // once already has its status on return.
    drain();
    return p;
  }
  std::shared_ptr<Probe> gate(FairRwGate& g, bool exclusive, std::optional<std::chrono::milliseconds> timeout = {}) {
    auto p = std::make_shared<Probe>();
    asio::co_spawn(io, wait_gate(g, exclusive, timeout, p),
                   asio::bind_cancellation_slot(p->cancel.slot(), asio::detached));
    drain();
    return p;
  }
  // poll() runs what is ready and never blocks. An io_context that runs out of work is stopped,
  // and without restart() the next poll would run nothing.
  void drain() {
    io.poll();
    io.restart();
  }
  // Lets timers fire, then drains what they posted.
  void run_for(std::chrono::milliseconds d) {
    // Blocks for at most `d` and returns early if no work or timer is left.
    io.run_for(d);
    io.restart();
    drain();
  }
  void cancel(Probe& p) {
    // A coroutine started by co_spawn reacts only to terminal cancellation by default, so a weaker
    // type would not end the wait.
    p.cancel.emit(asio::cancellation_type::terminal);
    drain();
  }
  void release(Probe& p) {
    p.guard.release();
    drain();
  }

  asio::io_context io;  // outlives the guards below it in every test
};

TEST(FairSemaphore, HeadThatDoesNotFitHoldsBackSmallerLaterWaiters) {
  Loop loop;
  FairSemaphore sem(4);
  auto a = loop.acquire(sem, 3);
  auto b = loop.acquire(sem, 2);
  auto c = loop.acquire(sem, 1);  // would fit, but is behind b
  EXPECT_EQ(a->status, AcquireStatus::acquired);
  EXPECT_TRUE(b->pending());
  EXPECT_TRUE(c->pending());
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.waiting(), 2u);

  // With a's 3 units back all 4 are free: b takes 2, then c takes 1, and 1 is left.
  loop.release(*a);
  EXPECT_EQ(b->status, AcquireStatus::acquired);
  EXPECT_EQ(c->status, AcquireStatus::acquired);
  EXPECT_EQ(sem.available(), 1u);
  loop.release(*b);
  loop.release(*c);
  EXPECT_EQ(sem.available(), 4u);
}

// A head that leaves early, by cancel or by timeout, lets those behind it in
// at once; a waiter further back that leaves changes nothing for the head.
TEST(FairSemaphore, WaiterThatLeavesLetsTheQueueMoveUp) {
  for (bool by_timeout : {false, true}) {
    SCOPED_TRACE(by_timeout ? "timeout" : "cancel");
    Loop loop;
    FairSemaphore sem(3);
    // a leaves 1 of 3 units free, so b, which wants 2, blocks the queue. Once b leaves, c takes
    // the last unit and d becomes a head that does not fit.
    auto a = loop.acquire(sem, 2);
    std::optional<std::chrono::milliseconds> t;
    if (by_timeout) t = 20ms;
    auto b = loop.acquire(sem, 2, t);
    auto c = loop.acquire(sem, 1);
    auto d = loop.acquire(sem, 3);
    ASSERT_TRUE(b->pending());
    ASSERT_TRUE(c->pending());
    if (by_timeout) {
      // Waits in short slices up to a generous limit, so a slow machine delays the test but does
      // not fail it.
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (b->pending() && std::chrono::steady_clock::now() < deadline) loop.run_for(5ms);
      EXPECT_EQ(b->status, AcquireStatus::timed_out);
    } else {
      loop.cancel(*b);
      EXPECT_TRUE(b->aborted);
    }
    EXPECT_FALSE(b->guard.held());
    EXPECT_EQ(c->status, AcquireStatus::acquired);
    EXPECT_TRUE(d->pending());
    loop.cancel(*d);  // from the back: nothing else moves
    EXPECT_TRUE(d->aborted);
    EXPECT_EQ(sem.available(), 0u);
    EXPECT_EQ(sem.waiting(), 0u);
  }
}

TEST(FairSemaphore, GrantBeforeTimeoutKeepsTheUnitsAndCancelAfterGrantIsHarmless) {
  Loop loop;
  FairSemaphore sem(1);
  auto a = loop.acquire(sem, 1);
  auto b = loop.acquire(sem, 1, 30ms);
  loop.release(*a);
  ASSERT_EQ(b->status, AcquireStatus::acquired);
  loop.run_for(60ms);  // the stopped timer does not take the units back
  // The wait is already over, so the signal must leave both the status and the guard as they are.
  loop.cancel(*b);
  EXPECT_TRUE(b->guard.held());
  EXPECT_EQ(sem.available(), 0u);
  loop.release(*b);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(FairSemaphore, CloseEndsWaitsAndRefusesLaterOnesButHeldUnitsStillReturn) {
  Loop loop;
  FairSemaphore sem(2);
  auto a = loop.acquire(sem, 2);
  auto b = loop.acquire(sem, 1, 1s);
  // A request above the capacity of 2 could never be met and would block the queue for good as its
  // head. It is refused at once with `closed`, although the semaphore is still open.
  auto too_big = loop.acquire(sem, 3);
  EXPECT_EQ(too_big->status, AcquireStatus::closed);
  sem.close();
  loop.drain();
  EXPECT_EQ(b->status, AcquireStatus::closed);
  EXPECT_TRUE(sem.is_closed());
  auto c = loop.acquire(sem, 1);
  EXPECT_EQ(c->status, AcquireStatus::closed);
  loop.release(*a);
  EXPECT_EQ(sem.available(), 2u);
}

// Random arrivals, releases, cancels and timeouts against a reference queue:
// grants come strictly from the head, the pool never over-commits, and the
// queue never stalls with a head that fits.
TEST(FairSemaphore, MatchesAReferenceFifoQueueUnderRandomTraffic) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Loop loop;
    const std::size_t capacity = 16;
    FairSemaphore sem(capacity);
    std::vector<int> log;  // ids in the order their waits ended
    std::vector<std::shared_ptr<Probe>> probes;
    // The reference: FIFO of pending ids and the free count.
    std::deque<int> queue;
    std::size_t free = capacity;
    std::set<int> expected_grants;
    // Grants from the front while the head fits and stops at the first that does not, even if a
    // later one would. Each id granted here must then turn up in the real log.
    auto grant_loop = [&] {
      while (!queue.empty() && probes[queue.front()]->units <= free) {
        free -= probes[queue.front()]->units;
        expected_grants.insert(queue.front());
        queue.pop_front();
      }
    };
    std::size_t seen = 0;
    // Replays the endings that the real semaphore delivered.
    auto check_log = [&] {
      for (; seen < log.size(); ++seen) {
        auto& p = *probes[log[seen]];
        if (p.status == AcquireStatus::acquired) {
          ASSERT_EQ(expected_grants.erase(p.id), 1u) << "grant out of order: " << p.id;
        } else {
          auto it = std::find(queue.begin(), queue.end(), p.id);
          ASSERT_NE(it, queue.end()) << "ended a waiter that was not waiting: " << p.id;
          queue.erase(it);
          grant_loop();
        }
      }
      ASSERT_TRUE(expected_grants.empty());
      ASSERT_EQ(sem.available(), free);
      ASSERT_EQ(sem.waiting(), queue.size());
      if (!queue.empty()) ASSERT_GT(probes[queue.front()]->units, free);
    };
    for (int step = 0; step < 400; ++step) {
      int action = static_cast<int>(rng() % 10);
      if (action < 4) {
        // At most 6 units against a capacity of 16, so no request is refused for its size.
        std::size_t units = 1 + rng() % 6;
        std::optional<std::chrono::milliseconds> t;
        if (rng() % 3 == 0) t = std::chrono::milliseconds(1 + rng() % 3);
        int id = static_cast<int>(probes.size());
        auto p = std::make_shared<Probe>();
        probes.push_back(p);
        p->units = units;
        queue.push_back(id);
        grant_loop();
        probes[id] = loop.acquire(sem, units, t, id, &log);
      } else if (action < 7) {
        std::vector<int> held;
        for (auto& p : probes)
          if (p->guard.held()) held.push_back(p->id);
        if (held.empty()) continue;
        auto& p = *probes[held[rng() % held.size()]];
        // The model is updated before the real release, whose drain already logs the grants it
        // causes.
        free += p.units;
        grant_loop();
        loop.release(p);
      } else if (action < 9) {
        if (queue.empty()) continue;
        // The model is left alone here: check_log learns of the cancel from the log, just as it
        // does for timeouts.
        loop.cancel(*probes[queue[rng() % queue.size()]]);
      } else {
        loop.run_for(std::chrono::milliseconds(2 + rng() % 3));
      }
      check_log();
      // A failed ASSERT inside the lambda returns only from the lambda, so the test has to stop
      // here itself.
      if (HasFatalFailure()) return;
    }
    // Ends the remaining waits while `log`, which their coroutines write to, still exists.
    sem.close();
    loop.drain();
  }
}

// Many threads at once: the pool never hands out more than it has, and once
// everyone has left it is whole again with nobody waiting.
TEST(FairSemaphore, HoldsItsBoundAcrossThreadsWithCancelsAndTimeouts) {
  Runtime rt(4);
  FairSemaphore sem(16);
  std::atomic<long> in_use{0};
  std::atomic<long> worst{0};
  std::atomic<int> done{0};
  constexpr int kCalls = 400;
  // A cancellation_signal is not thread-safe. Each call runs on its own strand and its cancel is
  // posted to that strand, so the two never overlap.
  struct Call {
    explicit Call(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal cancel;
  };
  // Keeps every signal alive until its coroutine has ended.
  std::vector<std::shared_ptr<Call>> calls;
  for (int i = 0; i < kCalls; ++i) {
    auto call = std::make_shared<Call>(rt.executor());
    calls.push_back(call);
    // Units cycle through 1, 2 and 3, so the 400 calls ask for 799 units in all from a pool of 16,
    // which forces long queues.
    std::size_t units = 1 + i % 3;
    std::optional<std::chrono::milliseconds> t;
    if (i % 5 == 0) t = 1ms;
    // The handler runs however the coroutine ends, by return or by exception, so `done` reaches
    // kCalls if no wait is lost.
    asio::co_spawn(call->strand, hold_briefly(sem, units, t, &in_use, &worst),
                   asio::bind_cancellation_slot(call->cancel.slot(), [&done](std::exception_ptr) { ++done; }));
    if (i % 7 == 0) {
      asio::post(call->strand, [call] { call->cancel.emit(asio::cancellation_type::terminal); });
    }
  }
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (done.load() < kCalls && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(done.load(), kCalls);
  EXPECT_LE(worst.load(), 16);
  EXPECT_GT(worst.load(), 1);
  EXPECT_EQ(sem.available(), 16u);
  EXPECT_EQ(sem.waiting(), 0u);
  rt.stop();
}

TEST(FairRwGate, QueuedExclusiveWaiterStopsNewSharedHolders) {
  Loop loop;
  FairRwGate gate;
  auto r1 = loop.gate(gate, false);
  auto r2 = loop.gate(gate, false);
  EXPECT_EQ(gate.shared_holders(), 2u);
  auto w = loop.gate(gate, true);
  auto r3 = loop.gate(gate, false);  // arrives after the writer: waits
  EXPECT_TRUE(w->pending());
  EXPECT_TRUE(r3->pending());
  // One shared holder is enough to keep the writer out. Only when r2 has left too does w get in,
  // and r3 then waits for w in turn.
  loop.release(*r1);
  EXPECT_TRUE(w->pending());  // shared holders ahead of it finish first
  loop.release(*r2);
  EXPECT_EQ(w->status, AcquireStatus::acquired);
  EXPECT_TRUE(gate.held_exclusive());
  EXPECT_TRUE(r3->pending());
  loop.release(*w);
  EXPECT_EQ(r3->status, AcquireStatus::acquired);
  loop.release(*r3);
  EXPECT_TRUE(gate.is_free());
}

// The queue behind r1 is w, r2, w2. When w times out, r2 joins r1 as a second shared holder, but
// w2 still needs the gate to itself and runs into its own timeout.
TEST(FairRwGate, WriterThatTimesOutLetsTheReadersBehindItIn) {
  Loop loop;
  FairRwGate gate;
  auto r1 = loop.gate(gate, false);
  auto w = loop.gate(gate, true, 20ms);
  auto r2 = loop.gate(gate, false);
  auto w2 = loop.gate(gate, true, 20ms);  // the shared side times out the same way
  ASSERT_TRUE(r2->pending());
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((w->pending() || w2->pending()) && std::chrono::steady_clock::now() < deadline) loop.run_for(5ms);
  EXPECT_EQ(w->status, AcquireStatus::timed_out);
  EXPECT_EQ(r2->status, AcquireStatus::acquired);
  EXPECT_EQ(w2->status, AcquireStatus::timed_out);
  EXPECT_EQ(gate.shared_holders(), 2u);
  // With both writers gone nobody is queued, so a new shared holder enters at once and its timeout
  // plays no part.
  auto r3 = loop.gate(gate, false, 20ms);
  EXPECT_EQ(r3->status, AcquireStatus::acquired);
  loop.release(*r1);
  loop.release(*r2);
  loop.release(*r3);
  EXPECT_TRUE(gate.is_free());
}

}  // namespace
