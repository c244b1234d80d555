#include "runtime/fair_semaphore.h"

#include <functional>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tessarin::runtime {

namespace asio = boost::asio;

namespace detail {

using Completion = std::function<void(boost::system::error_code, AcquireResult)>;

// One parked wait. `handler` is empty once the wait has ended; every field
// but the timer is guarded by the state's mutex.
struct Waiter {
  std::size_t units = 0;
  Completion handler;
  asio::any_io_executor ex;
  // On a strand of its own, so that a cancel posted from another thread
  // never races the timer's own completion.
  std::optional<asio::strand<asio::any_io_executor>> timer_strand;
  std::optional<asio::steady_timer> timer;
  std::list<std::shared_ptr<Waiter>>::iterator pos;
  bool queued = false;
};

// A completion decided under the lock and delivered after it.
struct Delivery {
  std::shared_ptr<Waiter> waiter;
  Completion handler;
  boost::system::error_code ec;
  AcquireResult result;
};

struct FairSemaphoreState : std::enable_shared_from_this<FairSemaphoreState> {
  explicit FairSemaphoreState(std::size_t units) : capacity(units), available(units) {}

  const std::size_t capacity;
  mutable std::mutex mu;
  std::size_t available;
  bool closed = false;
  std::list<std::shared_ptr<Waiter>> waiters;

  // Under `mu`: ends `w` with the given outcome (taking it out of the list).
  void finish_locked(std::shared_ptr<Waiter> w, boost::system::error_code ec, AcquireResult result,
                     std::vector<Delivery>& out) {
    if (!w->handler) return;
    if (w->queued) {
      waiters.erase(w->pos);
      w->queued = false;
    }
    out.push_back(Delivery{w, std::move(w->handler), ec, std::move(result)});
    w->handler = nullptr;
  }

  // Under `mu`: grants from the head while the head fits.
  void grant_locked(std::vector<Delivery>& out) {
    while (!closed && !waiters.empty() && waiters.front()->units <= available) {
      auto w = waiters.front();
      available -= w->units;
      AcquireResult r;
      r.status = AcquireStatus::acquired;
      r.guard = SemaphoreGuard(shared_from_this(), w->units);
      finish_locked(w, {}, std::move(r), out);
    }
  }

  static void deliver(std::vector<Delivery>& out) {
    for (auto& d : out) {
      auto w = d.waiter;
      if (w->timer) {
        asio::post(*w->timer_strand, [w] { w->timer->cancel(); });
      }
      asio::post(w->ex, [h = std::move(d.handler), ec = d.ec, r = std::make_shared<AcquireResult>(std::move(d.result))] {
        h(ec, std::move(*r));
      });
    }
    out.clear();
  }

  void give_back(std::size_t units) {
    std::vector<Delivery> out;
    {
      std::lock_guard lock(mu);
      available += units;
      grant_locked(out);
    }
    deliver(out);
  }

  // The waiter leaves early (timeout or cancel); those behind it move up.
  void leave(const std::shared_ptr<Waiter>& w, boost::system::error_code ec, AcquireStatus status) {
    std::vector<Delivery> out;
    {
      std::lock_guard lock(mu);
      if (!w->handler) return;
      AcquireResult r;
      r.status = status;
      finish_locked(w, ec, std::move(r), out);
      grant_locked(out);
    }
    deliver(out);
  }

  // Granted at once when nobody is queued and there is room: the waiter does
  // not suspend, so no post, strand or timer is made for it. FIFO holds, as
  // an empty queue has nobody to overtake.
  std::optional<AcquireResult> try_at_once(std::size_t units) {
    std::lock_guard lock(mu);
    if (closed || !waiters.empty() || units > available) return std::nullopt;
    available -= units;
    AcquireResult r;
    r.status = AcquireStatus::acquired;
    r.guard = SemaphoreGuard(shared_from_this(), units);
    return r;
  }

  void start(Completion handler, asio::any_io_executor ex, asio::cancellation_slot slot, std::size_t units,
             std::optional<std::chrono::steady_clock::duration> timeout) {
    auto w = std::make_shared<Waiter>();
    w->units = units;
    w->handler = std::move(handler);
    w->ex = ex;
    auto self = shared_from_this();
    std::vector<Delivery> out;
    // Timer and slot are armed before the waiter can be seen by another
    // thread; whichever ends the wait first wins, the others find it over.
    if (timeout) {
      w->timer_strand.emplace(asio::make_strand(ex));
      w->timer.emplace(*w->timer_strand, *timeout);
      w->timer->async_wait([self, w](boost::system::error_code ec) {
        if (!ec) self->leave(w, {}, AcquireStatus::timed_out);
      });
    }
    if (slot.is_connected()) {
      slot.assign([self, w](asio::cancellation_type) {
        // Held here, not through the slot: a completed awaiter may replace
        // the slot's handler meanwhile.
        auto held = w;
        self->leave(held, asio::error::operation_aborted, AcquireStatus::closed);
      });
    }
    {
      std::lock_guard lock(mu);
      if (closed || units > capacity) {
        AcquireResult r;
        r.status = AcquireStatus::closed;
        finish_locked(w, {}, std::move(r), out);
      } else {
        w->pos = waiters.insert(waiters.end(), w);
        w->queued = true;
        grant_locked(out);
      }
    }
    deliver(out);
  }
};

}  // namespace detail

SemaphoreGuard::SemaphoreGuard(std::shared_ptr<detail::FairSemaphoreState> state, std::size_t units)
    : state_(std::move(state)), units_(units) {}

SemaphoreGuard::SemaphoreGuard(SemaphoreGuard&& other) noexcept
    : state_(std::move(other.state_)), units_(std::exchange(other.units_, 0)) {}

SemaphoreGuard& SemaphoreGuard::operator=(SemaphoreGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    units_ = std::exchange(other.units_, 0);
  }
  return *this;
}

SemaphoreGuard::~SemaphoreGuard() { release(); }

void SemaphoreGuard::release() {
  if (!state_) return;
  auto state = std::move(state_);
  state_.reset();
  state->give_back(std::exchange(units_, 0));
}

FairSemaphore::FairSemaphore(std::size_t units) : state_(std::make_shared<detail::FairSemaphoreState>(units)) {}

namespace {

// Not a coroutine itself: g++ 12 mishandles lambda temporaries inside co_await expressions.
asio::awaitable<AcquireResult> park(std::shared_ptr<detail::FairSemaphoreState> state, std::size_t units,
                                    std::optional<std::chrono::steady_clock::duration> timeout) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code, AcquireResult)>(
      [state, units, timeout](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        detail::Completion done = [shared](boost::system::error_code ec, AcquireResult r) {
          (*shared)(ec, std::move(r));
        };
        state->start(std::move(done), ex, slot, units, timeout);
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<AcquireResult> FairSemaphore::acquire(std::size_t units,
                                                      std::optional<std::chrono::steady_clock::duration> timeout) {
  auto state = state_;
  if (auto granted = state->try_at_once(units)) co_return std::move(*granted);
  co_return co_await park(std::move(state), units, timeout);
}

void FairSemaphore::close() {
  std::vector<detail::Delivery> out;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    while (!state_->waiters.empty()) {
      AcquireResult r;
      r.status = AcquireStatus::closed;
      state_->finish_locked(state_->waiters.front(), {}, std::move(r), out);
    }
  }
  detail::FairSemaphoreState::deliver(out);
}

bool FairSemaphore::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

std::size_t FairSemaphore::capacity() const { return state_->capacity; }

std::size_t FairSemaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

std::size_t FairSemaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

}  // namespace tessarin::runtime
