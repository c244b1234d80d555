// Keeps one project's file watcher alive: starts it, retries a failed start,
// restarts a broken one, degrades after three failures in a row, hands each
// batch of events to the blocking pool, and schedules the reconciliation
// sweeps and the coupling tick.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "watcher/process_events.h"
#include "watcher/start_watcher.h"
#include "watcher/status.h"
#include "watcher/watch_ahead.h"

namespace tessarin::live_index {
class SharedIndex;
}
namespace tessarin::runtime {
class BlockingPool;
}

namespace tessarin::watcher {

inline constexpr std::uint32_t kMaxConsecutiveFailures = 3;
inline constexpr std::uint32_t kSessionErrorLimit = 10;
inline constexpr std::uint64_t kReconcileIntervalDefaultSecs = 30;
inline constexpr std::chrono::milliseconds kIdlePause{50};
inline constexpr std::chrono::seconds kRetryPause{1};

// TESSARIN_RECONCILE_INTERVAL: whole seconds, an optional "+" then digits
// only; anything else (unset included) gives 30, "0" turns reconciling off.
std::uint64_t parse_reconcile_interval(const std::optional<std::string>& value);

using EventApplier = std::function<PathBurstMap(std::vector<WatchEvent> events, const std::filesystem::path& root,
                                                const std::shared_ptr<live_index::SharedIndex>& index,
                                                const std::shared_ptr<WatcherStatus>& status,
                                                const std::atomic<bool>& cancel_flag, std::uint64_t generation,
                                                PathBurstMap burst_map)>;
using SweepJob = std::function<void(const std::filesystem::path& root,
                                    const std::shared_ptr<live_index::SharedIndex>& index,
                                    const std::shared_ptr<WatcherStatus>& status,
                                    const std::atomic<bool>& cancel_flag, std::uint64_t generation)>;
using CouplingTick = std::function<void(const std::filesystem::path& root, std::uint64_t generation,
                                        const std::shared_ptr<live_index::SharedIndex>& index)>;

// What a supervisor works with; every empty member takes its default.
struct SupervisorOptions {
  runtime::BlockingPool* pool = nullptr;  // the current runtime's pool
  WatcherSource source;                   // start_watcher with the index's gitignore matcher
  EventApplier apply_events;              // process_events
  SweepJob periodic_sweep;                // reconcile_periodic
  SweepJob overflow_sweep;                // reconcile_after_overflow
  SweepJob start_sweep;                   // reconcile_after_start, after every successful start
  CouplingTick coupling_tick;             // run_coupling_tick
  // When valid, the supervisor waits for it before anything else (its
  // generation included): a restored index is brought to the disk's files
  // by its check first, whose rebuild would otherwise leave the watcher on
  // a generation no longer the project's.
  std::shared_future<void> start_after;
  // Watches placed while the index was made: the first start takes them.
  std::shared_ptr<WatchAhead> ahead;
};

// Runs until `cancel_flag` is seen (mode LocalFallback) or three starts in
// a row have failed (mode Degraded).
boost::asio::awaitable<void> supervise_watcher(std::filesystem::path root,
                                               std::shared_ptr<live_index::SharedIndex> index,
                                               std::shared_ptr<WatcherStatus> status,
                                               std::shared_ptr<std::atomic<bool>> cancel_flag,
                                               SupervisorOptions options = {});

// The spawned supervisor task and its stop flag.
class WatcherTaskHandle {
 public:
  struct TaskState;

  WatcherTaskHandle(std::shared_ptr<TaskState> task, std::shared_ptr<std::atomic<bool>> cancel_flag)
      : task_(std::move(task)), cancel_flag_(std::move(cancel_flag)) {}

  const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancel_flag_; }
  bool finished() const;
  // Blocks the calling thread until the task has ended or `timeout` passed.
  bool wait_finished(std::chrono::milliseconds timeout) const;
  // Ends the task where it waits; the status keeps its mode.
  void abort() const;

 private:
  std::shared_ptr<TaskState> task_;
  std::shared_ptr<std::atomic<bool>> cancel_flag_;
};

struct WatcherTaskHandle::TaskState {
  explicit TaskState(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal abort_signal;  // used on the strand only
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
};

// Sets the mode to LocalFallback, makes a new stop flag and spawns the
// supervisor on `ex`.
WatcherTaskHandle spawn_watcher_task(boost::asio::any_io_executor ex, std::filesystem::path root,
                                     std::shared_ptr<live_index::SharedIndex> index,
                                     std::shared_ptr<WatcherStatus> status, SupervisorOptions options = {});

// Where a server keeps the watcher task it started.
struct RunningWatcher {
  std::mutex mu;
  std::optional<WatcherTaskHandle> handle;
};

}  // namespace tessarin::watcher
