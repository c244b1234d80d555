#include "runtime/runtime.h"

#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "observability/log.h"
#include "platform/platform.h"

namespace tessarin::runtime {

namespace {
std::atomic<Runtime*> g_current{nullptr};
}

Runtime* current() { return g_current.load(); }

// ---- BlockingPool ----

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
  if (idle_ == 0 && threads_ < max_threads_ && !stopping_) {
    ++threads_;
    joinable_.emplace_back([this] { worker_loop(); });
  } else {
    cv_.notify_one();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void BlockingPool::worker_loop() {
  platform::set_thread_name("tessarin-blocking");
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        log::error("tessarin::runtime", "blocking task panicked", {{"error", e.what()}});
      } catch (...) {
        log::error("tessarin::runtime", "blocking task panicked");
      }
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;  // idle past keep-alive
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
  // Threads started while we joined (submit after stop is refused, so none).
  done_cv_.wait(lock, [this] { return threads_ == 0; });
}

asio::awaitable<void> run_on_pool(BlockingPool& pool, asio::any_io_executor ex, std::function<void()> job) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool, ex](auto handler, std::function<void()> work) {
        // The pool takes copyable tasks; the completion handler is move-only.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        pool.submit([ex, h, work = std::move(work)] {
          work();
          // Resume the coroutine on its own executor, not on the pool thread.
          asio::post(ex, [h] { std::move(*h)(); });
        });
      },
      asio::use_awaitable, std::move(job));
}

// ---- Runtime ----

Runtime::Runtime(std::size_t workers)
    : workers_(workers == 0 ? std::max(1u, std::thread::hardware_concurrency()) : workers),
      io_(static_cast<int>(workers_)) {
  guard_.emplace(io_.get_executor());
  start_workers();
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
  for (std::size_t i = 0; i < workers_; ++i) {
    threads_.emplace_back([this] {
      platform::set_thread_name("tessarin-worker");
      for (;;) {
        try {
          io_.run();
          break;
        } catch (const std::exception& e) {
          log::error("tessarin::runtime", "task panicked", {{"error", e.what()}});
        } catch (...) {
          log::error("tessarin::runtime", "task panicked");
        }
      }
    });
  }
}

void Runtime::stop() {
  guard_.reset();
  io_.stop();
}

void Runtime::join_workers() {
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
  std::mutex mu;
  bool cancelled = false;
  std::size_t next_id = 1;
  std::vector<std::pair<std::size_t, std::function<void()>>> callbacks;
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

void CancellationToken::unregister(std::size_t id) const {
  std::lock_guard lock(state_->mu);
  auto& cbs = state_->callbacks;
  for (auto it = cbs.begin(); it != cbs.end(); ++it) {
    if (it->first == id) {
      cbs.erase(it);
      return;
    }
  }
}

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  std::weak_ptr<State> weak = c.state_;
  on_cancel([weak] {
    if (auto s = weak.lock()) {
      CancellationToken t;
      t.state_ = s;
      t.cancel();
    }
  });
  return c;
}

// ---- timers and signals ----

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(op) || sleep_for(d));
  co_return result.index() == 0;
}

asio::awaitable<int> wait_for_shutdown_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  int sig = co_await signals.async_wait(asio::use_awaitable);
  co_return sig;
}

}  // namespace tessarin::runtime
