// The background checkpoints of a local session, each a blocking-pool job
// that writes the published index version to `.tessarin/index.bin`: the
// periodic one, every interval, and the settled one, once a loaded index
// has stopped changing, so that the end of the session mostly finds its
// snapshot written already and only has to write what changed last.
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

struct SettleTiming {
  std::chrono::milliseconds poll{250};
  // How long a version must stay published before it is written.
  std::chrono::milliseconds settle{2000};
  // After a write of d, the next waits this many d more: a project that
  // keeps changing is not rewritten without pause.
  int pause_per_write = 4;
};

class SettledCheckpoint {
 public:
  // Starts the task. It writes a loaded version with a root once it has
  // stayed published for the settle time, unless this process already wrote
  // or restored a snapshot of the same files; a failure is logged and the
  // next version tried.
  SettledCheckpoint(runtime::Runtime& rt, std::shared_ptr<live_index::SharedIndex> shared, SettleTiming timing = {});
  SettledCheckpoint(const SettledCheckpoint&) = delete;
  SettledCheckpoint& operator=(const SettledCheckpoint&) = delete;

  // As PeriodicCheckpoint::cancel; a write under way runs to its end, which
  // the session's own last write then waits for.
  void cancel();

 private:
  std::shared_ptr<PeriodicCheckpoint::State> state_;
};

}  // namespace tessarin::main
