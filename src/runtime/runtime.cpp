#include "runtime/runtime.h"

#include <algorithm>
#include <csignal>

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include "observability/log.h"
#include "platform/memory.h"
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

BlockingPool::Parked* BlockingPool::own_parking() {
  if (!spare_parking_.empty()) {
    Parked* p = spare_parking_.back();
    spare_parking_.pop_back();
    return p;
  }
  return &parking_.emplace_back();
}

void BlockingPool::submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    // After shutdown nothing would pick the task up: run it here.
    lock.unlock();
    task();
    return;
  }
  queue_.push_back(std::move(task));
  if (Parked* p = take_parked()) {
    lock.unlock();
    p->wake();
    return;
  }
  // Threads already woken or starting take queued tasks first.
  if (queue_.size() > handed_ + starting_ && threads_ < max_threads_) {
    try {
      start_worker(false);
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
}

void BlockingPool::Parked::wake() {
  {
    std::lock_guard lock(mu);
    woken = true;
  }
  // After the lock, so that the thread does not wake only to wait for it.
  cv.notify_one();
}

BlockingPool::Parked* BlockingPool::take_parked() {
  if (parked_.empty()) return nullptr;
  Parked* p = parked_.back();
  parked_.pop_back();
  p->handed = true;
  ++handed_;
  return p;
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
  Parked* self = own_parking();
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
    self->handed = false;
    parked_.push_back(self);
    lock.unlock();
    bool woke = false;
    {
      std::unique_lock own(self->mu);
      woke = self->cv.wait_for(own, keep_alive_, [self] { return self->woken; });
      self->woken = false;
    }
    lock.lock();
    if (self->handed) {
      --handed_;
      if (!woke) {
        // Handed a task just as the wait ran out: the wake is on its way.
        lock.unlock();
        {
          std::unique_lock own(self->mu);
          self->cv.wait(own, [self] { return self->woken; });
          self->woken = false;
        }
        lock.lock();
      }
      continue;
    }
    // Still parked: the keep-alive ran out with nothing handed.
    parked_.erase(std::find(parked_.begin(), parked_.end(), self));
    if (threads_ > warm_) break;
  }
  spare_parking_.push_back(self);
  // A thread that idles out is nobody's to join: let it go, so that its stack
  // is freed when it ends. At shutdown the handles are already with the
  // joining thread and none is found here.
  const auto me = std::this_thread::get_id();
  for (auto it = joinable_.begin(); it != joinable_.end(); ++it) {
    if (it->get_id() == me) {
      it->detach();
      joinable_.erase(it);
      break;
    }
  }
  --threads_;
  done_cv_.notify_all();
  lock.unlock();
  // The arena this thread leaves behind is trimmed by nobody else.
  platform::release_thread_memory();
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    while (Parked* p = take_parked()) p->wake();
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
  struct Resume final : detail::LoopTask {
    Resume(Handler h, std::exception_ptr e) : handler(std::move(h)), error(std::move(e)) {}
    void run() override { std::move(handler)(error); }
    Handler handler;
    std::exception_ptr error;
  };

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
    // Resume the coroutine on its own executor, never inline. A serving
    // loop takes it through its inbox: a post would wake the loop while
    // holding the loop's lock, and the woken loop then waited for it.
    std::unique_ptr<detail::LoopTask> task = std::make_unique<Resume>(std::move(*h), error);
    if (Runtime* rt = current(); rt != nullptr && rt->hand_to_serving_loop(ex, task)) return;
    asio::post(ex, [task = std::move(task)] { task->run(); });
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

// What other threads hand a serving loop: a queue under a lock of its own
// and an eventfd the loop waits on. The wake (the write) happens after the
// lock is let go, so the woken loop never finds the queue held by the
// thread that woke it. One write stands for every task queued before the
// loop drains.
struct Runtime::ServingInbox {
  explicit ServingInbox(asio::io_context& l) : loop(l), wake(l) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return;
    boost::system::error_code ec;
    wake.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    arm();
  }

  bool push(std::unique_ptr<detail::LoopTask>& task) {
    if (!wake.is_open()) return false;
    bool signal = false;
    {
      std::lock_guard lock(mu);
      tasks.push_back(std::move(task));
      signal = !signalled;
      signalled = true;
    }
    if (signal) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(wake.native_handle(), &one, sizeof one);
    }
    return true;
  }

  // The loop waits on its own thread only, so a write that lands between
  // the drain's read and the next wait is still seen by the next epoll.
  void arm() {
    wake.async_wait(asio::posix::descriptor_base::wait_read, [this](boost::system::error_code ec) {
      if (!ec) drain();
    });
  }

  void drain() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(wake.native_handle(), &count, sizeof count);
    std::vector<std::unique_ptr<detail::LoopTask>> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(tasks);
      signalled = false;
    }
    arm();
    // A task that throws does not drop the ones behind it.
    std::exception_ptr first;
    for (auto& t : batch) {
      try {
        t->run();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
      t.reset();
    }
    if (first) std::rethrow_exception(first);
  }

  asio::io_context& loop;
  asio::posix::stream_descriptor wake;
  std::mutex mu;
  std::vector<std::unique_ptr<detail::LoopTask>> tasks;  // under mu
  bool signalled = false;                                 // under mu: a write is out
};

bool Runtime::hand_to_serving_loop(const asio::any_io_executor& ex, std::unique_ptr<detail::LoopTask>& task) {
  if (!ex) return false;
  const auto* context = &asio::query(ex, asio::execution::context);
  for (std::size_t i = 0; i < serving_.size(); ++i) {
    if (static_cast<const asio::execution_context*>(serving_[i].get()) != context) continue;
    if (serving_[i]->get_executor().running_in_this_thread()) return false;
    return inboxes_[i]->push(task);
  }
  return false;
}

namespace {
constexpr std::size_t kServingLoops = 4;

// One thread of a runtime's loops.
void run_loop(asio::io_context& io, const char* name) {
  platform::set_thread_name(name);
  run_loop_to_end(io);
}
}  // namespace

Runtime::Runtime(std::size_t workers, WorkerStart start)
    : workers_(workers == 0 ? std::max<std::size_t>(1, platform::usable_cpus()) : workers),
      io_(static_cast<int>(workers_)) {
  for (std::size_t i = 0; i < kServingLoops; ++i) {
    serving_.push_back(std::make_unique<asio::io_context>(1));
    inboxes_.push_back(std::make_unique<ServingInbox>(*serving_.back()));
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
  co_return co_await run_on_strand(strand, race_deadline_void(std::move(op), d));
}

namespace detail {
asio::awaitable<std::shared_ptr<StrandCancel>> forward_cancellation(asio::strand<asio::any_io_executor> strand) {
  auto cancel = std::make_shared<StrandCancel>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([cancel, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [cancel, type] {
        if (!cancel->ended) cancel->signal.emit(type);
      });
    });
  }
  co_return cancel;
}
}  // namespace detail

namespace {
asio::awaitable<void> wait_readable(int fd) {
  asio::posix::stream_descriptor watched(co_await asio::this_coro::executor, fd);
  // The caller keeps the descriptor: it is only borrowed here.
  struct Give {
    asio::posix::stream_descriptor& d;
    ~Give() { d.release(); }
  } give{watched};
  co_await watched.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}
}  // namespace

asio::awaitable<bool> wait_readable_for(int fd, std::chrono::steady_clock::duration d) {
  co_return co_await with_timeout(wait_readable(fd), d);
}

asio::awaitable<int> wait_for_shutdown_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  int sig = co_await signals.async_wait(asio::use_awaitable);
  co_return sig;
}

}  // namespace tessarin::runtime
