// The asynchronous runtime: a multi-threaded io_context (one worker a core)
// driving C++20 coroutines, a blocking-task pool for work that must not hold
// a worker, deadlines and cancellation tokens, and shutdown signals.
//
// Beside the workers, serving loops run the HTTP servers' connections: a
// few io_contexts of one thread each, a connection placed on one of them
// for its whole life. Every step of a connection is a handler, and a shared
// queue wakes one of its idle threads for each: a burst of twenty
// connections became hundreds of futex wake-ups and a tail of milliseconds.
// On its own loop a connection's steps stay on one warm thread, need no
// strand, and wake nobody; only the end of work handed elsewhere wakes its
// loop. What a request does at length still goes to the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tessarin::runtime {

namespace asio = boost::asio;

// Threads for blocking work. It starts empty, adds a thread whenever a task
// arrives and no idle (or starting) thread is left for it (up to
// `max_threads`), and lets idle threads go after `keep_alive`, except the
// ones keep_warm() holds. Tasks beyond the cap wait in order.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  virtual ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Throws when no thread could be started and none is running; the task is
  // then dropped. With other threads running it waits for one of them.
  void submit(std::function<void()> task);
  std::size_t thread_count() const;
  std::size_t max_threads() const { return max_threads_; }
  // Starts threads until `n` run (at most `max_threads`) and keeps that many
  // from idling out: a burst after a quiet spell then finds them waiting,
  // instead of making each one on the thread that submits (its start, its
  // stack and its first allocations all on the burst's way).
  void keep_warm(std::size_t n);
  // Waits for queued and running tasks, then stops every thread.
  void shutdown();

 protected:
  // Starts one pool thread (virtual so that a test can make it fail).
  virtual std::thread start_thread(std::function<void()> body);

 private:
  // Where an idle thread sleeps: a wake of its own, so that a submitter
  // wakes exactly the thread it handed the task to and shares no condition
  // (and no condition's lock) with the other submitters and threads.
  struct Parked {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;   // under mu
    bool handed = false;  // under the pool's mu_: taken off the parked list
    void wake();
  };

  // Under mu_: one more thread, counted as starting; throws when none starts.
  void start_worker(bool warm_up);
  void worker_loop(bool warm_up);
  // Under mu_: the thread that parked last (its cache is the warmest), off
  // the list and counted as handed, or null.
  Parked* take_parked();
  // Under mu_: a parking place for a new thread, one an ended thread left if any.
  Parked* own_parking();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  // Parking places live as long as the pool: a wake may still be leaving
  // one whose thread has already run on.
  std::deque<Parked> parking_;
  std::vector<Parked*> spare_parking_;
  std::vector<Parked*> parked_;  // idle threads, the last to park at the back
  std::size_t threads_ = 0;
  std::size_t handed_ = 0;    // woken for a task, not yet back at the queue
  std::size_t starting_ = 0;  // started, not yet looking at the queue
  std::size_t warm_ = 0;      // threads that never idle out
  bool stopping_ = false;
  // Handles of the live threads; a thread that idles out takes its own away.
  std::vector<std::thread> joinable_;
};

namespace detail {
// Work handed to a serving loop from another thread (a pool job's end).
struct LoopTask {
  virtual ~LoopTask() = default;
  virtual void run() = 0;
};
}  // namespace detail

// When a runtime's worker threads start: with the runtime, or at the first
// start_workers() (or block_on); work posted before then waits in order.
enum class WorkerStart { at_once, on_demand };

class Runtime {
 public:
  // `workers` 0 means one a core.
  explicit Runtime(std::size_t workers = 0, WorkerStart start = WorkerStart::at_once);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // Where the HTTP servers accept: the first serving loop.
  asio::any_io_executor serving_executor() { return serving_.front()->get_executor(); }
  // The serving loop for a next connection, taking the loops in turn. One
  // thread runs each, so what is placed there is serialized without a strand.
  asio::any_io_executor next_serving_executor();
  std::size_t serving_loop_count() const { return serving_.size(); }
  BlockingPool& blocking() { return blocking_; }
  std::size_t worker_count() const { return workers_; }
  // Starts the worker and serving threads unless they were started; any
  // thread.
  void start_workers();
  // Queues `task` on the serving loop that runs `ex`, from a thread other
  // than that loop's: true once queued, false (the task left with the
  // caller) when `ex` is none of this runtime's serving loops or the caller
  // is its thread.
  bool hand_to_serving_loop(const asio::any_io_executor& ex, std::unique_ptr<detail::LoopTask>& task);

  // Runs `main` on the runtime and blocks the caller until it finishes;
  // its exception, if any, is rethrown here.
  template <typename T>
  T block_on(asio::awaitable<T> main);

  void stop();

 private:
  void join_workers();

  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  std::size_t workers_;
  // Go after io_: what the workers leave queued may own connections.
  std::vector<std::unique_ptr<asio::io_context>> serving_;
  // One a serving loop, in the same order; they go before their loops.
  struct ServingInbox;
  std::vector<std::unique_ptr<ServingInbox>> inboxes_;
  asio::io_context io_;
  std::optional<WorkGuard> guard_;
  std::vector<WorkGuard> serving_guards_;
  std::atomic<std::size_t> next_serving_{0};
  std::once_flag workers_started_;
  std::vector<std::thread> threads_;
  BlockingPool blocking_;
};

// The runtime that the current process runs on, if any (set by Runtime).
Runtime* current();

// The current runtime's serving executor, or `fallback` without a runtime.
asio::any_io_executor serving_executor_or(asio::any_io_executor fallback);

// Where an HTTP server places each new connection: the current runtime's
// serving loops in turn, or nothing without a runtime (the server's own
// default then).
std::function<asio::any_io_executor()> serving_placement();

// Runs `job` on the blocking pool; the awaitable completes on `ex` after it.
// `job` must not throw. When the awaiting coroutine is cancelled (a timeout,
// say) the awaitable ends at once with operation_aborted and `job` runs on to
// its end unawaited, so it must own whatever it touches. (Not a coroutine
// itself: g++ 12 mishandles lambda temporaries inside co_await expressions.)
asio::awaitable<void> run_on_pool(BlockingPool& pool, asio::any_io_executor ex, std::function<void()> job);

// Runs the coroutine `start()` returns on a blocking-pool thread, on a loop
// of that thread's own, and completes on the awaiting coroutine's executor
// once the coroutine ends (its exception rethrown there). What the coroutine
// hands to run_on_pool or spawn_blocking while nothing can cancel that wait
// runs in place: the thread is a pool thread already, and a second one
// would only add two hand-offs. Work the coroutine leaves on its loop runs
// there to its end after the awaiter has resumed. Like run_on_pool, a
// cancelled wait ends at once with operation_aborted while the coroutine
// runs on, so it must own what it touches.
asio::awaitable<void> run_on_pool_loop(BlockingPool& pool, std::function<asio::awaitable<void>()> start);

// Runs `fn` on the blocking pool and resumes the coroutine with its result.
template <typename F>
auto spawn_blocking(BlockingPool& pool, F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // Shared with the job, which outlives this frame when the wait is cancelled.
  struct State {
    explicit State(F f) : fn(std::move(f)) {}
    F fn;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>(std::move(fn));
  auto ex = co_await asio::this_coro::executor;
  std::function<void()> job = [state] {
    try {
      if constexpr (std::is_void_v<R>) {
        state->fn();
        state->value = true;
      } else {
        state->value.emplace(state->fn());
      }
    } catch (...) {
      state->error = std::current_exception();
    }
  };
  co_await run_on_pool(pool, ex, std::move(job));
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
}

// A cancellation token shared between the canceller and the work. Callbacks
// registered before cancel run once at cancel; registered after, at once.
class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;
  // Returns an id for `unregister`.
  std::size_t on_cancel(std::function<void()> cb) const;
  void unregister(std::size_t id) const;
  // A child is cancelled with its parent (and may be cancelled alone).
  CancellationToken child() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Sleeps for `d` on the current executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Waits at most `d` for `fd` (left open, not read) to become readable; true
// when it did.
asio::awaitable<bool> wait_readable_for(int fd, std::chrono::steady_clock::duration d);

// Which side of a deadline race stands, in the rules of asio's `||` on
// awaitables: the first side to finish without failing, else (both failed)
// the first failure, thrown. `first` is the side that finished first.
enum class DeadlineWinner { operation, deadline };
DeadlineWinner deadline_winner(std::size_t first, const std::exception_ptr& failed,
                               const boost::system::error_code& timer);

// Runs `op` with a deadline: nullopt when the deadline passes first (the
// operation is cancelled). The deadline is a bare timer wait: the cancelled
// timer of every call that finishes in time completes with an error code,
// where a coroutine around it would throw and catch an exception twice.
// The race runs on a strand of its own: the group cancels the loser from the
// winner's completion, and on a loop run by several threads that cancel could
// otherwise still be inside the timer while the loser's completion ends the
// race and frees the frame that holds it.
namespace detail {
template <typename T>
asio::awaitable<std::optional<T>> race_deadline(asio::awaitable<T> op, std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto held = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(a));
  };
  auto [order, failed, value, timer_ec] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, held(std::move(op)), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one_success(), asio::deferred);
  if (deadline_winner(order[0], failed, timer_ec) == DeadlineWinner::operation) co_return std::move(value);
  co_return std::nullopt;
}
}  // namespace detail

namespace detail {
// The awaiting coroutine's cancellation, carried to a coroutine on a strand.
// asio's own forwarding posts a bare pointer into the awaiter's slot, which
// the awaiter frees as it resumes: a cancel still queued on the strand behind
// the coroutine's end then emitted into freed memory. Here the queued cancel
// holds the signal, and is dropped once the coroutine has ended (both on the
// strand).
struct StrandCancel {
  asio::cancellation_signal signal;
  bool ended = false;
};

asio::awaitable<std::shared_ptr<StrandCancel>> forward_cancellation(asio::strand<asio::any_io_executor> strand);

template <typename T>
asio::awaitable<T> ending_on_strand(std::shared_ptr<StrandCancel> cancel, asio::awaitable<T> op) {
  struct Ended {
    std::shared_ptr<StrandCancel> c;
    ~Ended() { c->ended = true; }
  } ended{std::move(cancel)};
  co_return co_await std::move(op);
}
}  // namespace detail

// Runs `op` on `strand` and waits for it; the caller's cancellation reaches it.
template <typename T>
asio::awaitable<T> run_on_strand(asio::strand<asio::any_io_executor> strand, asio::awaitable<T> op) {
  auto cancel = co_await detail::forward_cancellation(strand);
  auto slot = cancel->signal.slot();
  co_return co_await asio::co_spawn(strand, detail::ending_on_strand(cancel, std::move(op)),
                                    asio::bind_cancellation_slot(slot, asio::use_awaitable));
}

template <typename T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration d) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await run_on_strand(strand, detail::race_deadline(std::move(op), d));
}
asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration d);

// Completes when SIGINT (Ctrl+C) or SIGTERM arrives; returns the signal.
asio::awaitable<int> wait_for_shutdown_signal();

template <typename T>
T Runtime::block_on(asio::awaitable<T> main) {
  start_workers();
  std::promise<std::conditional_t<std::is_void_v<T>, bool, T>> p;
  auto fut = p.get_future();
  asio::co_spawn(io_, std::move(main), [&p](std::exception_ptr e, auto... v) {
    if (e) {
      p.set_exception(e);
    } else if constexpr (sizeof...(v) == 0) {
      p.set_value(true);
    } else {
      p.set_value(std::move(v)...);
    }
  });
  if constexpr (std::is_void_v<T>) {
    fut.get();
  } else {
    return fut.get();
  }
}

}  // namespace tessarin::runtime
