#include "main/checkpoint.h"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "common/error.h"
#include "live_index/persist/snapshot.h"
#include "observability/log.h"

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

PeriodicCheckpoint::PeriodicCheckpoint(runtime::Runtime& rt, std::chrono::milliseconds interval,
                                       std::shared_ptr<live_index::SharedIndex> shared)
    : state_(std::make_shared<State>()) {
  // The loop and its cancel share a strand: a cancel delivered on another
  // worker while the loop resumes would touch a wait the loop has dropped.
  state_->executor = asio::make_strand(rt.executor());
  asio::co_spawn(state_->executor, checkpoint_loop(state_, rt.blocking(), interval, std::move(shared)),
                 asio::bind_cancellation_slot(state_->signal.slot(), asio::detached));
}

void PeriodicCheckpoint::cancel() {
  state_->stopped.store(true);
  // The signal belongs to the task's strand.
  asio::post(state_->executor, [state = state_] { state->signal.emit(asio::cancellation_type::all); });
}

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
