// A fair asynchronous counting semaphore for coroutines on an Asio executor.
// Invariant: waiters are granted strictly in arrival order, from the head of
// one FIFO list only; a head that needs more units than are free holds back
// every later waiter, even one whose smaller need would fit. No thread ever
// blocks: a waiting coroutine is parked in the list.
//
// Each wait ends exactly once, whichever comes first:
//   - granted: the units are taken and owned by the returned guard;
//   - timed out: the optional timeout (a steady_timer raced with the wait)
//     passed first;
//   - closed: the semaphore was closed before or during the wait;
//   - cancelled: the awaiting operation's cancellation slot fired (the
//     caller was abandoned); the awaitable ends with operation_aborted.
// A waiter that leaves early (timeout, cancel) reruns the grant loop, so the
// waiters behind it move up at once. A wait that can be granted at once
// (nobody queued, room enough) completes without suspending; every other
// completion is posted to the waiter's executor, never run inline.
//
// A FairSemaphore is a cheap handle: copies share the same counter and list.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace tessarin::runtime {

namespace detail {
struct FairSemaphoreState;
}

// Units taken from a FairSemaphore; given back on destruction or release().
class SemaphoreGuard {
 public:
  SemaphoreGuard() = default;
  SemaphoreGuard(SemaphoreGuard&& other) noexcept;
  SemaphoreGuard& operator=(SemaphoreGuard&& other) noexcept;
  SemaphoreGuard(const SemaphoreGuard&) = delete;
  SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;
  ~SemaphoreGuard();

  bool held() const { return state_ != nullptr; }
  std::size_t units() const { return units_; }
  // Gives the units back now (once); later waiters may be granted.
  void release();

 private:
  friend struct detail::FairSemaphoreState;
  SemaphoreGuard(std::shared_ptr<detail::FairSemaphoreState> state, std::size_t units);
  std::shared_ptr<detail::FairSemaphoreState> state_;
  std::size_t units_ = 0;
};

enum class AcquireStatus { acquired, timed_out, closed };

struct AcquireResult {
  AcquireStatus status = AcquireStatus::closed;
  SemaphoreGuard guard;  // held only when acquired
  explicit operator bool() const { return status == AcquireStatus::acquired; }
};

class FairSemaphore {
 public:
  explicit FairSemaphore(std::size_t units);

  // Waits for `units` (at most the capacity, else the wait is refused as
  // closed). Cancellation through the caller's slot throws operation_aborted.
  boost::asio::awaitable<AcquireResult> acquire(std::size_t units,
                                                std::optional<std::chrono::steady_clock::duration> timeout = {});

  // Ends every pending wait as closed; later waits are closed at once.
  // Units held by guards still go back when they are released.
  void close();
  bool is_closed() const;

  std::size_t capacity() const;
  std::size_t available() const;
  std::size_t waiting() const;  // number of parked waiters

 private:
  std::shared_ptr<detail::FairSemaphoreState> state_;
};

}  // namespace tessarin::runtime
