// The periodic checkpoint of a local session: every interval, the published
// index version goes to `.tessarin/index.bin` through a blocking-pool job.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/cancellation_signal.hpp>

#include "live_index/version/shared_index.h"
#include "runtime/runtime.h"

namespace tessarin::main {

class PeriodicCheckpoint {
 public:
  // Starts the task; its first write comes one whole interval later, and
  // each next one an interval after the previous cycle was logged. Each
  // write goes to the root of the version it writes.
  PeriodicCheckpoint(runtime::Runtime& rt, std::chrono::milliseconds interval,
                     std::shared_ptr<live_index::SharedIndex> shared);
  PeriodicCheckpoint(const PeriodicCheckpoint&) = delete;
  PeriodicCheckpoint& operator=(const PeriodicCheckpoint&) = delete;

  // Ends the task at its next wait, without waiting for it: a cycle whose
  // job already runs is abandoned, the job itself writes to its end.
  void cancel();

  // Shared by the handle and its task.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessarin::main
