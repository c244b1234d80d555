#include "main/checkpoint.h"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "common/error.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/persist/snapshot.h"
#include "observability/log.h"
#include "platform/memory.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace tessarin::main {
namespace {

constexpr const char* kTarget = "tessarin";

}  // namespace

struct PeriodicCheckpoint::State {
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  std::atomic<bool> stopped{false};
};

namespace {

asio::awaitable<void> checkpoint_loop(std::shared_ptr<PeriodicCheckpoint::State> state, runtime::BlockingPool& pool,
                                      std::chrono::milliseconds interval,
                                      std::shared_ptr<live_index::SharedIndex> shared);

}  // namespace

namespace {

// The loop and its cancel share a strand: a cancel delivered on another
// worker while the loop resumes would touch a wait the loop has dropped.
// The completion holds the state: co_spawn clears the bound slot after the
// loop's frame (maybe the last owner) is gone, and the slot lives in it.
template <typename Loop>
std::shared_ptr<PeriodicCheckpoint::State> start_task(runtime::Runtime& rt, Loop loop) {
  auto state = std::make_shared<PeriodicCheckpoint::State>();
  state->executor = asio::make_strand(rt.executor());
  asio::co_spawn(state->executor, loop(state),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {}));
  return state;
}

void cancel_task(const std::shared_ptr<PeriodicCheckpoint::State>& state) {
  state->stopped.store(true);
  // The signal belongs to the task's strand.
  asio::post(state->executor, [state] { state->signal.emit(asio::cancellation_type::all); });
}

}  // namespace

PeriodicCheckpoint::PeriodicCheckpoint(runtime::Runtime& rt, std::chrono::milliseconds interval,
                                       std::shared_ptr<live_index::SharedIndex> shared)
    : state_(start_task(rt, [&rt, interval, shared = std::move(shared)](std::shared_ptr<State> state) {
        return checkpoint_loop(std::move(state), rt.blocking(), interval, shared);
      })) {}

void PeriodicCheckpoint::cancel() { cancel_task(state_); }

namespace {

asio::awaitable<void> settle_loop(std::shared_ptr<PeriodicCheckpoint::State> state, runtime::BlockingPool& pool,
                                  SettleTiming timing, std::shared_ptr<live_index::SharedIndex> shared) {
  using Clock = std::chrono::steady_clock;
  // Versions are watched, never held: a held one would keep its maps alive
  // after the next publication.
  std::weak_ptr<const live_index::LiveIndex> seen, handled;
  Clock::time_point seen_at = Clock::now();
  Clock::time_point not_before = seen_at;
  for (;;) {
    co_await runtime::sleep_for(timing.poll);
    if (state->stopped.load()) co_return;
    const Clock::time_point now = Clock::now();
    {
      std::shared_ptr<const live_index::LiveIndex> version = live_index::load_live_index(*shared);
      if (version != seen.lock()) {
        seen = version;
        seen_at = now;
        continue;
      }
      if (version->is_empty || !version->root || version == handled.lock()) continue;
      if (now - seen_at < timing.settle || now < not_before) continue;
      handled = version;
    }
    // A settled version is also when the build's and the write's freed
    // memory goes back to the system: the arenas would hold it for the
    // rest of the session.
    auto job = [shared] {
      // What the passes before freed (the history walk's last frees, the
      // watcher's start-up listing, the replaced versions) and the code
      // they touched go back first: the write's buffers would sit on top.
      platform::release_free_memory();
      platform::release_program_pages();
      auto written = live_index::persist::write_snapshot_if_unwritten(*shared);
      // The indexing pool's threads end and are started afresh on its next
      // job: the blocks their allocator caches kept from the build (several
      // MiB over a load's pool), which pin pages no trim can give back, and
      // their thread-local state go with them. The search pool's threads
      // stay ready for the next request.
      try {
        live_index::indexing_pool().release_thread_memory_here();
      } catch (const live_index::InternalError&) {
        // No pool to be had: no threads of it hold anything.
      }
      platform::release_free_memory();
      platform::release_idle_arenas();
      platform::release_program_pages();
      return written;
    };
    std::optional<std::string> panicked;
    std::optional<Result<std::optional<live_index::persist::SnapshotWriteSummary>>> outcome;
    try {
      outcome.emplace(co_await runtime::spawn_blocking(pool, std::move(job)));
    } catch (...) {
      panicked = exception_message(std::current_exception(), "unknown error");
    }
    if (state->stopped.load()) co_return;
    const Clock::time_point end = Clock::now();
    not_before = end + timing.pause_per_write * (end - now);
    if (panicked) {
      log::warn(kTarget, "checkpoint of the settled index panicked: " + *panicked);
    } else if (!outcome->ok()) {
      log::warn(kTarget, "checkpoint of the settled index failed: " + outcome->error().message());
    } else if (const auto& s = outcome->value()) {
      log::info(kTarget, "checkpoint of the settled index wrote .tessarin/index.bin",
                {{"bytes", s->bytes}, {"files", s->files}, {"path", s->path.string()}});
    }
  }
}

}  // namespace

SettledCheckpoint::SettledCheckpoint(runtime::Runtime& rt, std::shared_ptr<live_index::SharedIndex> shared,
                                     SettleTiming timing)
    : state_(start_task(rt, [&rt, timing, shared = std::move(shared)](std::shared_ptr<PeriodicCheckpoint::State> state) {
        return settle_loop(std::move(state), rt.blocking(), timing, shared);
      })) {}

void SettledCheckpoint::cancel() { cancel_task(state_); }

namespace {

asio::awaitable<void> checkpoint_loop(std::shared_ptr<PeriodicCheckpoint::State> state, runtime::BlockingPool& pool,
                                      std::chrono::milliseconds interval,
                                      std::shared_ptr<live_index::SharedIndex> shared) {
  const auto interval_secs = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  for (;;) {
    co_await runtime::sleep_for(interval);
    if (state->stopped.load()) co_return;
    auto job = [shared] { return live_index::persist::write_current_snapshot(*shared); };
    std::optional<std::string> panicked;
    std::optional<Result<live_index::persist::SnapshotWriteSummary>> outcome;
    try {
      outcome.emplace(co_await runtime::spawn_blocking(pool, std::move(job)));
    } catch (...) {
      panicked = exception_message(std::current_exception(), "unknown error");
    }
    if (state->stopped.load()) co_return;
    if (panicked) {
      log::warn(kTarget, "periodic checkpoint task panicked: " + *panicked, {{"interval_secs", interval_secs}});
    } else if (!outcome->ok()) {
      log::warn(kTarget, "periodic checkpoint failed: " + outcome->error().message(), {{"interval_secs", interval_secs}});
    } else {
      const auto& s = outcome->value();
      log::info(kTarget, "periodic checkpoint wrote .tessarin/index.bin",
                {{"bytes", s.bytes}, {"files", s.files}, {"path", s.path.string()}});
    }
  }
}

}  // namespace

}  // namespace tessarin::main
