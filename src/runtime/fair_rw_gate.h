// A fair asynchronous reader-writer gate guarding no data: any number of
// shared holders, or one exclusive holder alone. Invariant: the gate is
// granted in arrival order from the head of one FIFO list; once an exclusive
// waiter is at the head, no later shared waiter is let in until it has had
// the gate and released it (shared holders ahead of it finish first).
//
// Built on FairSemaphore with a capacity no shared crowd reaches: a shared
// hold takes one unit, an exclusive hold takes them all. Waits race the
// optional timeout, honour the caller's cancellation slot (throwing
// operation_aborted) and block no thread; the guard gives its side back on
// destruction or release(). Copies share one gate.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/fair_semaphore.h"

namespace tessarin::runtime {

using GateGuard = SemaphoreGuard;
using GateResult = AcquireResult;  // acquired, timed_out or closed

class FairRwGate {
 public:
  FairRwGate();

  boost::asio::awaitable<GateResult> acquire_shared(std::optional<std::chrono::steady_clock::duration> timeout = {});
  boost::asio::awaitable<GateResult> acquire_exclusive(
      std::optional<std::chrono::steady_clock::duration> timeout = {});

  // Ends pending waits as closed; later waits are closed at once.
  void close() { sem_.close(); }

  bool is_free() const { return sem_.available() == sem_.capacity(); }
  bool held_exclusive() const { return sem_.available() == 0; }
  std::size_t shared_holders() const;  // 0 while free or held exclusively
  std::size_t waiting() const { return sem_.waiting(); }

 private:
  FairSemaphore sem_;
};

}  // namespace tessarin::runtime
