// One switch of a server's project at a time: index_folder holds this lock
// from its reset to its last step, and the session's cold build holds it
// while it starts its watcher and history. Waiters get it in arrival order.
// A fair semaphore of one unit: no thread blocks, a waiter resumes on its
// own executor, and the lock is bound to no executor, so takers may run on
// any loop, also one that has ended since (a pool thread's own).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "runtime/fair_semaphore.h"

namespace tessarin::tools {

class IndexSwitchLock {
 public:
  class Guard {
   public:
    explicit Guard(runtime::SemaphoreGuard held) : held_(std::move(held)) {}

   private:
    runtime::SemaphoreGuard held_;
  };

  boost::asio::awaitable<Guard> acquire();

 private:
  runtime::FairSemaphore slot_{1};
};

}  // namespace tessarin::tools
