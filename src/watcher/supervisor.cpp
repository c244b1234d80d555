/*
 * Keeps one project's watcher running as a coroutine on a strand. It starts a session, applies its
 * event batches to the index, and starts another session when the channel closes or errors pile
 * up. Blocking work goes to a thread pool: starts and batches are awaited, so batches are applied
 * one at a time, while sweeps are detached and may overlap them. The cancel flag ends the loop in
 * an orderly way, and repeated failed starts end it in degraded mode. Callers launch it through
 * spawn_watcher_task and use the returned handle to wait or abort.
 */
#include "watcher/supervisor.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "common/error.h"
#include "common/text.h"
#include "discovery/walker.h"
#include "live_index/coupling/lifecycle.h"
#include "live_index/version/shared_index.h"
#include "observability/log.h"
#include "platform/path_stamp.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "watcher/sweep.h"

// g++ 12 pairs the coroutine frame's allocation (asio's recycling
// allocator) with the wrong delete when it inlines them: a false report.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace tessarin::watcher {
namespace {

constexpr const char* kTarget = "tessarin::watcher";

StartResult start_with_index_rules(const fs::path& root, std::uint64_t debounce_ms,
                                   const std::shared_ptr<live_index::SharedIndex>& index) {
  InotifyOptions options;
  // Outside a git work tree the walk indexes what .gitignore names, so the
  // watcher must watch those folders too.
  if (discovery::walk_reads_gitignore(root)) {
    // The matcher is taken from the index version current at this start, so a restarted watcher
    // begins with newer rules if the index has them.
    options.ignore = live_index::load_live_index(*index)->gitignore_matcher;
    options.follow_ignore_files = true;
  }
  return start_watcher(root, debounce_ms, std::move(options));
}

// Puts a detached job on the pool; a pool that cannot take it is logged.
void submit_detached(runtime::BlockingPool& pool, std::function<void()> job, const char* what) {
  // Nobody waits for a detached job, so its exceptions are caught and logged inside it; the outer
  // catch covers the submission itself. The job keeps `what` as a bare pointer, so callers must
  // pass text that outlives it, such as a literal.
  try {
    pool.submit([job = std::move(job), what] {
      try {
        job();
      } catch (...) {
        log::warn(kTarget, fmt::format("watcher: {} failed: {}", what, exception_message(std::current_exception())));
      }
    });
  } catch (...) {
    log::warn(kTarget, fmt::format("watcher: {} could not start: {}", what, exception_message(std::current_exception())));
  }
}

// The rule files the tree's walk reads from outside it, with their state
// when last looked at: no watch sees their edits.
class OuterRuleFiles {
 public:
  // The list of files is fixed here, and stamps_[i] belongs to files_[i]. A rule file that joins
  // the list later is seen by a newly built object, which each session gets.
  explicit OuterRuleFiles(const fs::path& root) : files_(discovery::rule_files_outside(root)) {
    for (const fs::path& f : files_) stamps_.push_back(platform::path_stamp(f));
  }

  // Whether one changed since the last look, which notes their state now.
  bool changed() {
    bool any = false;
    // Goes through the whole list even after a hit. Stopping early would leave later stamps old,
    // and two files edited together would be reported in two looks, costing a second sweep of the
    // tree.
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const platform::PathStamp now = platform::path_stamp(files_[i]);
      if (now != stamps_[i]) any = true;
      stamps_[i] = now;
    }
    return any;
  }

 private:
  std::vector<fs::path> files_;
  std::vector<platform::PathStamp> stamps_;
};

// How often those files are looked at.
constexpr std::chrono::seconds kOuterRulesLook{1};

}  // namespace

// Reads plain decimal seconds with an optional leading plus: "+60" gives 60. Unset, empty, "-5",
// "1m" and numbers beyond 64 bits give the default. "0" is a valid value and turns the timed work
// off.
std::uint64_t parse_reconcile_interval(const std::optional<std::string>& value) {
  if (!value || !text::is_valid_utf8(*value)) return kReconcileIntervalDefaultSecs;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kReconcileIntervalDefaultSecs;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kReconcileIntervalDefaultSecs;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests n * 10 + d against the maximum without computing it. For n = 1844674407370955161, d =
    // 5 gives a bound equal to n and passes as exactly UINT64_MAX, while d = 6 lowers the bound by
    // one and is refused.
    if (n > (UINT64_MAX - d) / 10) return kReconcileIntervalDefaultSecs;
    n = n * 10 + d;
  }
  return n;
}

asio::awaitable<void> supervise_watcher(fs::path root, std::shared_ptr<live_index::SharedIndex> index,
                                        std::shared_ptr<WatcherStatus> status,
                                        std::shared_ptr<std::atomic<bool>> cancel_flag, SupervisorOptions options) {
  runtime::BlockingPool& pool = options.pool != nullptr ? *options.pool : runtime::current()->blocking();
  // Steps the caller left empty get the real functions, so a test can replace one and keep the
  // rest.
  if (!options.source) options.source = [index](const fs::path& r, std::uint64_t d) {
    return start_with_index_rules(r, d, index);
  };
  if (!options.apply_events) options.apply_events = process_events;
  if (!options.periodic_sweep) options.periodic_sweep = reconcile_periodic;
  if (!options.overflow_sweep) options.overflow_sweep = reconcile_after_overflow;
  if (!options.start_sweep) options.start_sweep = reconcile_after_start;
  if (!options.coupling_tick) options.coupling_tick = [](const fs::path& r, std::uint64_t gen, const auto& shared) {
    live_index::run_coupling_tick(r, gen, *shared);
  };

  // The wait blocks its thread, so it runs on the pool and leaves the coroutine's executor free.
  if (options.start_after.valid()) {
    auto wait = [after = options.start_after] { after.wait(); };
    co_await runtime::spawn_blocking(pool, std::move(wait));
  }
  // Read once, after the wait. Batches and sweeps of all later sessions carry this same number,
  // also after a restart.
  const std::uint64_t generation = index->project_generation.load();
  if (cancel_flag->load()) {
    status->set_mode(WatcherMode::LocalFallback);
    co_return;
  }
  status->set_mode(WatcherMode::Active);
  std::uint32_t consecutive_failures = 0;

  // The folders the watch limit left unwatched are compared with the disk
  // instead, and the health report says so.
  auto poll_unwatched = [&](const WatcherSession& session, std::uint64_t interval) {
    std::vector<std::string> folders;
    for (const fs::path& f : session.unwatched_folders()) {
      // The root itself has no relative path and is left out here, as is a folder outside it.
      if (auto rel = relative_event_path(f, root)) folders.push_back(std::move(*rel));
    }
    {
      std::lock_guard lock(status->mu);
      // Written even when the list is empty, so a count from an earlier poll goes back to 0.
      status->fields.unwatched_folders = folders.size();
      status->fields.poll_interval_secs = interval;
    }
    if (folders.empty()) return;
    submit_detached(
        pool,
        [root, index, cancel_flag, generation, folders = std::move(folders)] {
          if (!cancel_flag->load()) reconcile_tree(root, index, *cancel_flag, generation, folders);
        },
        "polling of unwatched folders");
  };

  auto start_sweep = [&](const SweepJob& sweep, const char* what) {
    // The job holds copies of all it needs, because it may still run after this coroutine has
    // ended.
    submit_detached(
        pool, [sweep, root, index, status, cancel_flag, generation] { sweep(root, index, status, *cancel_flag, generation); },
        what);
  };

  for (;;) {
    // Start.
    if (cancel_flag->load()) break;
    std::uint64_t debounce_ms = 0;
    {
      std::lock_guard lock(status->mu);
      // process_events sets this to 500 ms after a burst and to 200 ms otherwise. A running
      // debouncer keeps the window it was built with, so the new value takes effect at the next
      // start.
      debounce_ms = status->fields.debounce_ms;
    }
    auto start_job = [source = options.source, root, debounce_ms, ahead = options.ahead]() -> StartResult {
      // A session already placed for this root is used as it is, and the source is not called.
      if (ahead) {
        if (auto placed = ahead->take(root)) return std::move(*placed);
      }
      // A source that throws is turned into an error value, so it counts as a failed attempt and
      // is retried instead of ending the coroutine.
      try {
        return source(root, debounce_ms);
      } catch (...) {
        return generic_error(exception_message(std::current_exception()));
      }
    };
    StartResult started = co_await runtime::spawn_blocking(pool, std::move(start_job));
    if (auto* error = std::get_if<WatchError>(&started)) {
      ++consecutive_failures;
      log::warn(kTarget, fmt::format("watcher: start_watcher failed (attempt {}): {}", consecutive_failures,
                                     watch_error_text(*error)));
      if (consecutive_failures < kMaxConsecutiveFailures) {
        co_await runtime::sleep_for(kRetryPause);
        continue;
      }
      // The task ends here for good. The mode stays Degraded, as the return skips the cleanup
      // below that would set LocalFallback.
      status->set_mode(WatcherMode::Degraded);
      log::error(kTarget, fmt::format("watcher: entering degraded mode after {} consecutive failures",
                                      kMaxConsecutiveFailures));
      co_return;
    }
    std::optional<WatcherSession> session(std::move(std::get<WatcherSession>(started)));
    // Only starts that fail in a row lead to degraded mode; one that works wipes out the failure a
    // restart added.
    consecutive_failures = 0;
    status->set_mode(WatcherMode::Active);
    status->set_activity(session->activity());
    // The watches are in place: what changed before (during the build that
    // published the index, or while a broken watcher was replaced) is found
    // by comparing the disk with the index once.
    start_sweep(options.start_sweep, "reconciliation after start");
    // Finding and stamping the files touches the disk, so this first look runs on the pool.
    std::function<OuterRuleFiles()> read_rule_files = [root] { return OuterRuleFiles(root); };
    OuterRuleFiles outer_rules = co_await runtime::spawn_blocking(pool, std::move(read_rule_files));
    auto last_rules_look = std::chrono::steady_clock::now();
    auto bursts = std::make_unique<PathBurstMap>();
    std::uint32_t session_errors = 0;
    const std::uint64_t interval = parse_reconcile_interval(platform::get_env("TESSARIN_RECONCILE_INTERVAL"));
    auto last_reconcile_at = std::chrono::steady_clock::now();

    // Main loop; leaves for a stop (cancel) or a restart.
    bool restart = false;
    while (!restart) {
      if (cancel_flag->load()) break;
      // 0 turns off the periodic sweep, the timed polling and the coupling tick. The sweeps after
      // a start, an overflow or a rule change still run.
      if (interval != 0) {
        const auto now = std::chrono::steady_clock::now();
        const auto since = now > last_reconcile_at ? now - last_reconcile_at : std::chrono::steady_clock::duration{};
        // Whole seconds count: with an interval of 30, 29.9 s is cut to 29 and waits for a later
        // pass.
        if (static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count()) >= interval) {
          start_sweep(options.periodic_sweep, "periodic reconciliation");
          poll_unwatched(*session, interval);
          if (options.coupling_tick) {
            submit_detached(
                pool,
                [tick = options.coupling_tick, root, index, cancel_flag, generation] {
                  if (!cancel_flag->load()) tick(root, generation, index);
                },
                "coupling tick");
          }
          // Measured from when the jobs were handed over, not from when they finished.
          last_reconcile_at = now;
        }
      }
      // git's exclude file or an ignore file above the tree edited: what
      // the walk now lists or leaves out is found by comparing the tree.
      if (const auto now = std::chrono::steady_clock::now(); now - last_rules_look >= kOuterRulesLook) {
        last_rules_look = now;
        if (outer_rules.changed()) {
          log::info(kTarget, "watcher: ignore rules outside the tree changed, reconciling the tree");
          submit_detached(
              pool,
              [root, index, cancel_flag, generation] {
                if (!cancel_flag->load()) reconcile_tree(root, index, *cancel_flag, generation);
              },
              "reconciliation after a rule change");
        }
      }
      WatcherEventBatch batch;
      switch (session->channel().try_receive(batch)) {
        case EventChannel::Poll::Empty:
          // Each idle wait returns to the top of the loop, which is how a quiet tree still gets
          // its cancel check, timed sweep and look at the outer rules.
          co_await session->channel().wait(kIdlePause);
          continue;
        case EventChannel::Poll::Closed:
          log::warn(kTarget, "watcher: event channel closed, restarting");
          // The continue belongs to the while loop, whose condition then ends it; the break of the
          // Batch case leaves just the switch.
          restart = true;
          continue;
        case EventChannel::Poll::Batch: break;
      }
      if (batch.is_events()) {
        // Batches that queued while the last one was applied go in one: the
        // index catches up with a storm in a few passes, not one per batch.
        session->channel().take_queued_events(batch.events());
        // The burst map travels into the job and comes back as its result. It is set to an empty
        // map before the await, so a batch that fails leaves counting to begin afresh instead of a
        // moved-from map.
        auto job = [apply = options.apply_events, events = std::move(batch.events()), root, index, status, cancel_flag,
                    generation, map = std::move(*bursts)]() mutable {
          return apply(std::move(events), root, index, status, *cancel_flag, generation, std::move(map));
        };
        *bursts = PathBurstMap{};
        try {
          *bursts = co_await runtime::spawn_blocking(pool, std::move(job));
        } catch (const boost::system::system_error& e) {
          // This is how abort() arrives, and swallowing it would keep the loop going. Other
          // exceptions cost this one batch, and the session carries on.
          if (e.code() == asio::error::operation_aborted) throw;
          log::warn(kTarget, fmt::format("watcher: process_events panicked: {}", e.what()));
        } catch (...) {
          log::warn(kTarget, fmt::format("watcher: process_events panicked: {}",
                                         exception_message(std::current_exception())));
        }
        continue;
      }
      const std::vector<WatchError>& errors = batch.errors();
      bool lost_events = false;
      bool limit_reached = false;
      for (const WatchError& e : errors) {
        log::warn(kTarget, fmt::format("watcher: notify error: {}", watch_error_text(e)));
        lost_events = lost_events || e.may_lose_events();
        limit_reached = limit_reached || e.kind == WatchErrorKind::MaxFilesWatch;
      }
      // Polls at once, so the newly unwatched folders need not wait for the next interval.
      if (limit_reached) poll_unwatched(*session, interval);
      if (lost_events) {
        log::warn(kTarget, "watcher: buffer overflow detected \xE2\x80\x94 running full reconciliation");
        start_sweep(options.overflow_sweep, "overflow reconciliation");
      }
      // Adds up over the whole session, and good batches in between do not lower it: a batch with
      // three errors adds three.
      session_errors += static_cast<std::uint32_t>(errors.size());
      if (session_errors >= kSessionErrorLimit) {
        log::warn(kTarget, "watcher: too many session errors, restarting watcher");
        restart = true;
      }
    }
    if (!restart) break;  // cancelled
    // Restart: counts as a failure; the old session lives through the pause.
    ++consecutive_failures;
    co_await runtime::sleep_for(kRetryPause);
    bursts.reset();
    // Withdrawn before the session goes, so that no one asks the status and gets the probe of a
    // watcher already stopped.
    status->set_activity(nullptr);
    session.reset();
    {
      std::lock_guard lock(status->mu);
      // The mode stays Active while a restart is tried, and the health line tests this count
      // first, so the old number would keep showing as degraded.
      status->fields.unwatched_folders = 0;
    }
  }
  // Stop.
  status->set_activity(nullptr);
  {
    std::lock_guard lock(status->mu);
    status->fields.unwatched_folders = 0;
  }
  // Reached through the cancel flag alone; the session was destroyed on leaving the loop body. The
  // counters and the debounce keep their values, so with a non-zero debounce the full line reads
  // "Watcher: off".
  status->set_mode(WatcherMode::LocalFallback);
}

bool WatcherTaskHandle::finished() const {
  std::lock_guard lock(task_->mu);
  return task_->done;
}

bool WatcherTaskHandle::wait_finished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(task_->mu);
  // Returns at once if the task is already done, and false if the time runs out first. It blocks
  // the calling thread, so it must not be called on a thread the task needs in order to finish.
  return task_->cv.wait_for(lock, timeout, [&] { return task_->done; });
}

void WatcherTaskHandle::abort() const {
  // A cancellation signal is not thread-safe, so it is emitted on the strand the coroutine runs
  // on. The posted job holds the task state, which keeps the signal alive even if the handle is
  // gone by then.
  asio::post(task_->strand, [task = task_] { task->abort_signal.emit(asio::cancellation_type::terminal); });
}

WatcherTaskHandle spawn_watcher_task(asio::any_io_executor ex, fs::path root,
                                     std::shared_ptr<live_index::SharedIndex> index,
                                     std::shared_ptr<WatcherStatus> status, SupervisorOptions options) {
  // Set before the spawn, so reports show no active watcher until the coroutine gets past its wait
  // and sets Active itself.
  status->set_mode(WatcherMode::LocalFallback);
  auto cancel_flag = std::make_shared<std::atomic<bool>>(false);
  auto task = std::make_shared<WatcherTaskHandle::TaskState>(asio::make_strand(ex));
  // The completion handler runs after a normal return, an exception and an abort alike, and sets
  // `done` in each case without passing the exception on. Its copy of `task` keeps the strand and
  // the signal alive as long as the coroutine.
  asio::co_spawn(task->strand,
                 supervise_watcher(std::move(root), std::move(index), std::move(status), cancel_flag,
                                   std::move(options)),
                 asio::bind_cancellation_slot(task->abort_signal.slot(), [task](std::exception_ptr) {
                   {
                     std::lock_guard lock(task->mu);
                     task->done = true;
                   }
                   // Notified after the lock is released, so a woken waiter can take the mutex
                   // straight away.
                   task->cv.notify_all();
                 }));
  return WatcherTaskHandle(std::move(task), std::move(cancel_flag));
}

}  // namespace tessarin::watcher
