#include "runtime/runtime.h"

#include <csignal>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include "observability/log.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "runtime/failure_hook.h"

namespace tessarin::runtime {

namespace {
std::atomic<Runtime*> g_current{nullptr};
}

Runtime* current() { return g_current.load(); }

asio::any_io_executor serving_executor_or(asio::any_io_executor fallback) {
  Runtime* rt = current();
  return rt != nullptr ? rt->serving_executor() : std::move(fallback);
}

std::function<asio::any_io_executor()> serving_placement() {
  Runtime* rt = current();
  if (rt == nullptr) return {};
  return [rt] { return rt->next_serving_executor(); };
}

// ---- BlockingPool ----

namespace {
// A pool thread's loop for run_on_pool_loop, kept from job to job.
asio::io_context& kept_pool_loop() {
  thread_local asio::io_context kept(1);
  return kept;
}
}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    // After shutdown nothing would pick the task up: run it here.
    lock.unlock();
    task();
    return;
  }
  queue_.push_back(std::move(task));
  // An idle thread may not have woken for the previous task yet, so compare
  // with the queue rather than asking whether any thread is idle.
  if (queue_.size() > idle_ + starting_ && threads_ < max_threads_) {
    try {
      start_worker(false);
      return;
    } catch (const std::exception& e) {
      if (threads_ == 0) {
        // Nobody would ever run it.
        queue_.pop_back();
        throw;
      }
      log::warn("tessarin::runtime", "cannot start a blocking thread; the task waits for a busy one",
                {{"error", e.what()}});
    }
  }
  // Woken after the lock is let go: a thread woken under it would only
  // wait for it again, a second sleep and wake-up on the task's way, and
  // the submitting serving thread would hold it through the wake's syscall.
  lock.unlock();
  cv_.notify_one();
}

std::thread BlockingPool::start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

void BlockingPool::start_worker(bool warm_up) {
  joinable_.reserve(joinable_.size() + 1);
  joinable_.push_back(start_thread([this, warm_up] { worker_loop(warm_up); }));
  ++threads_;
  ++starting_;
}

void BlockingPool::keep_warm(std::size_t n) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  warm_ = std::min(n, max_threads_);
  while (threads_ < warm_) {
    try {
      start_worker(true);
    } catch (const std::exception& e) {
      log::warn("tessarin::runtime", "cannot start a blocking thread ahead of work", {{"error", e.what()}});
      return;
    }
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void BlockingPool::worker_loop(bool warm_up) {
  platform::set_thread_name("tessarin-blocking");
  // A task's submitter (a serving loop with more requests to take in) runs
  // on when it wakes this thread; the woken thread used to preempt it on
  // its own core, and the requests behind waited out the whole task.
  platform::yield_on_wakeup();
  // A thread started ahead of work makes its loop (and with it the
  // allocator's arena for this thread) now, not on the first job's way.
  if (warm_up) kept_pool_loop();
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        run_failure_hooks();
        log::error("tessarin::runtime", "blocking task panicked", {{"error", e.what()}});
      } catch (...) {
        run_failure_hooks();
        log::error("tessarin::runtime", "blocking task panicked");
      }
      task = nullptr;  // its captures go before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke && threads_ > warm_) break;  // idle past keep-alive
  }
  // A thread that idles out is nobody's to join: let it go, so that its stack
  // is freed when it ends. At shutdown the handles are already with the
  // joining thread and none is found here.
  auto self = std::this_thread::get_id();
  for (auto it = joinable_.begin(); it != joinable_.end(); ++it) {
    if (it->get_id() == self) {
      it->detach();
      joinable_.erase(it);
      break;
    }
  }
  --threads_;
  done_cv_.notify_all();
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    threads.swap(joinable_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  std::unique_lock lock(mu_);
  // Threads that let themselves go before we took the handles.
  done_cv_.wait(lock, [this] { return threads_ == 0; });
}

namespace {

// The completion of one pool wait, taken once: by the job's end or by a
// cancellation, whichever comes first. Until then the wait counts as work
// of the awaiting coroutine's loop, so that a loop with nothing else to do
// (a pool thread's own) does not end under it.
template <typename Handler>
class PoolWait {
 public:
  PoolWait(Handler h, asio::any_io_executor ex)
      : handler_(std::move(h)), ex_(asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked)) {}

  void finish(std::exception_ptr error) {
    std::optional<Handler> h;
    asio::any_io_executor ex;
    {
      std::lock_guard lock(mu_);
      if (!handler_) return;
      h.emplace(std::move(*handler_));
      handler_.reset();
      ex = std::move(ex_);
      ex_ = asio::any_io_executor();
    }
    // Resume the coroutine on its own executor, never inline.
    asio::post(ex, [h = std::move(*h), error]() mutable { std::move(h)(error); });
  }

 private:
  std::mutex mu_;
  std::optional<Handler> handler_;
  asio::any_io_executor ex_;
};

// The wait of one awaiting coroutine; its cancellation ends the wait.
template <typename Handler>
std::shared_ptr<PoolWait<Handler>> start_wait(Handler handler, asio::any_io_executor ex) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto wait = std::make_shared<PoolWait<Handler>>(std::move(handler), std::move(ex));
  if (slot.is_connected()) {
    slot.assign([wait](asio::cancellation_type) {
      // The wait is held here, not through the slot's handler: a
      // completed awaiter may replace that handler meanwhile.
      auto held = wait;
      held->finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
    });
  }
  return wait;
}

// The loop of the pool thread running run_on_pool_loop's coroutine, if any.
thread_local asio::io_context* t_pool_loop = nullptr;

struct PoolLoopScope {
  explicit PoolLoopScope(asio::io_context& loop) : saved(std::exchange(t_pool_loop, &loop)) {}
  ~PoolLoopScope() { t_pool_loop = saved; }
  asio::io_context* saved;
};

// Whether `ex` runs on the loop this pool thread drives (so a job for the
// pool may run here, in place).
bool on_own_pool_loop(const asio::any_io_executor& ex) {
  if (t_pool_loop == nullptr) return false;
  return &asio::query(ex, asio::execution::context) == static_cast<asio::execution_context*>(t_pool_loop);
}

// Runs `loop` until no work is left; a handler that escapes is logged and
// the loop goes on.
void run_loop_to_end(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      run_failure_hooks();
      log::error("tessarin::runtime", "task panicked", {{"error", e.what()}});
    } catch (...) {
      run_failure_hooks();
      log::error("tessarin::runtime", "task panicked");
    }
  }
}

}  // namespace

// A cancellation must come from the awaiting coroutine's strand: asio's slots
// are not shared between threads.
asio::awaitable<void> run_on_pool(BlockingPool& pool, asio::any_io_executor ex, std::function<void()> job) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&pool, ex](auto handler, std::function<void()> work) {
        const bool cancellable = asio::get_associated_cancellation_slot(handler).is_connected();
        auto wait = start_wait(std::move(handler), ex);
        if (!cancellable && on_own_pool_loop(ex)) {
          work();
          wait->finish(nullptr);
          return;
        }
        try {
          pool.submit([wait, work = std::move(work)] {
            work();
            wait->finish(nullptr);
          });
        } catch (...) {
          wait->finish(std::current_exception());
        }
      },
      asio::use_awaitable, std::move(job));
}

asio::awaitable<void> run_on_pool_loop(BlockingPool& pool, std::function<asio::awaitable<void>()> start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&pool](auto handler, std::function<asio::awaitable<void>()> start) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        auto wait = start_wait(std::move(handler), std::move(ex));
        try {
          pool.submit([wait, start = std::move(start)] {
            // The thread's loop, kept from job to job: a loop of its own per
            // job cost its making and unmaking, a lock and a condition each.
            // A job started inside another one (a pool at shutdown runs tasks
            // in place) gets a fresh one.
            std::optional<asio::io_context> fresh;
            asio::io_context& loop = t_pool_loop == nullptr ? kept_pool_loop() : fresh.emplace(1);
            loop.restart();
            PoolLoopScope scope(loop);
            try {
              asio::co_spawn(loop, start(), [wait](std::exception_ptr e) { wait->finish(e); });
            } catch (...) {
              wait->finish(std::current_exception());
            }
            run_loop_to_end(loop);
          });
        } catch (...) {
          wait->finish(std::current_exception());
        }
      },
      asio::use_awaitable, std::move(start));
}

// ---- Runtime ----

namespace {
constexpr std::size_t kServingLoops = 4;

// One thread of a runtime's loops.
void run_loop(asio::io_context& io, const char* name) {
  platform::set_thread_name(name);
  run_loop_to_end(io);
}
}  // namespace

Runtime::Runtime(std::size_t workers, WorkerStart start)
    : workers_(workers == 0 ? std::max(1u, std::thread::hardware_concurrency()) : workers),
      io_(static_cast<int>(workers_)) {
  for (std::size_t i = 0; i < kServingLoops; ++i) {
    serving_.push_back(std::make_unique<asio::io_context>(1));
    serving_guards_.emplace_back(serving_.back()->get_executor());
  }
  guard_.emplace(io_.get_executor());
  if (start == WorkerStart::at_once) start_workers();
  Runtime* expected = nullptr;
  g_current.compare_exchange_strong(expected, this);
}

Runtime::~Runtime() {
  stop();
  join_workers();
  blocking_.shutdown();
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

void Runtime::start_workers() {
  std::call_once(workers_started_, [this] {
    for (std::size_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { run_loop(io_, "tessarin-worker"); });
    for (auto& loop : serving_) threads_.emplace_back([&io = *loop] { run_loop(io, "tessarin-serve"); });
  });
}

asio::any_io_executor Runtime::next_serving_executor() {
  return serving_[next_serving_.fetch_add(1, std::memory_order_relaxed) % serving_.size()]->get_executor();
}

void Runtime::stop() {
  guard_.reset();
  io_.stop();
  serving_guards_.clear();
  for (auto& loop : serving_) loop->stop();
}

void Runtime::join_workers() {
  // Waits out a start under way and keeps any later one from starting.
  std::call_once(workers_started_, [] {});
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.detach();
  }
  threads_.clear();
}

// ---- CancellationToken ----

struct CancellationToken::State {
  ~State() {
    // A child's hook on its parent goes with the child.
    if (auto p = parent.lock(); p && parent_hook != 0) p->remove(parent_hook);
  }
  void remove(std::size_t id) {
    std::lock_guard lock(mu);
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
      if (it->first == id) {
        callbacks.erase(it);
        return;
      }
    }
  }
  std::mutex mu;
  bool cancelled = false;
  std::size_t next_id = 1;
  std::vector<std::pair<std::size_t, std::function<void()>>> callbacks;
  std::weak_ptr<State> parent;
  std::size_t parent_hook = 0;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::pair<std::size_t, std::function<void()>>> cbs;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    cbs.swap(state_->callbacks);
  }
  for (auto& [id, cb] : cbs) cb();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

std::size_t CancellationToken::on_cancel(std::function<void()> cb) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      std::size_t id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

void CancellationToken::unregister(std::size_t id) const { state_->remove(id); }

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  std::weak_ptr<State> weak = c.state_;
  std::size_t hook = on_cancel([weak] {
    if (auto s = weak.lock()) {
      CancellationToken t;
      t.state_ = s;
      t.cancel();
    }
  });
  // Set before `c` is handed out; a parent already cancelled returns 0 and
  // has cancelled `c` by now.
  c.state_->parent = state_;
  c.state_->parent_hook = hook;
  return c;
}

// ---- timers and signals ----

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

DeadlineWinner deadline_winner(std::size_t first, const std::exception_ptr& failed,
                               const boost::system::error_code& timer) {
  const bool op_ok = !failed, timer_ok = !timer;
  if (first == 0) {
    if (op_ok) return DeadlineWinner::operation;
    if (timer_ok) return DeadlineWinner::deadline;
    throw asio::multiple_exceptions(failed);
  }
  if (timer_ok) return DeadlineWinner::deadline;
  if (op_ok) return DeadlineWinner::operation;
  throw asio::multiple_exceptions(std::make_exception_ptr(boost::system::system_error(timer)));
}

namespace {
asio::awaitable<bool> race_deadline_void(asio::awaitable<void> op, std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto [order, failed, timer_ec] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one_success(), asio::deferred);
  co_return deadline_winner(order[0], failed, timer_ec) == DeadlineWinner::operation;
}
}  // namespace

// On a strand of its own, as the template's race (see runtime.h).
asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration d) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, race_deadline_void(std::move(op), d), asio::use_awaitable);
}

asio::awaitable<int> wait_for_shutdown_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  int sig = co_await signals.async_wait(asio::use_awaitable);
  co_return sig;
}

}  // namespace tessarin::runtime
