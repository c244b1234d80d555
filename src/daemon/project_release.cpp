#include "daemon/project_release.h"

#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "live_index/trigram/trigram.h"
#include "observability/log.h"
#include "platform/memory.h"
#include "runtime/runtime.h"

namespace tessarin::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kTarget = "tessarin::daemon::registry";
// How often the last share is looked for, and how long: a history pass on a
// large tree may hold the index for minutes before it sees the close.
constexpr auto kPollEvery = 100ms;
constexpr auto kGiveUpAfter = std::chrono::minutes(10);

void trim_allocator() {
  live_index::release_kept_trigram_tables();
  platform::release_free_memory();
}

asio::awaitable<void> trim_once_released(std::weak_ptr<live_index::SharedIndex> index, runtime::Runtime* rt) {
  const auto deadline = std::chrono::steady_clock::now() + kGiveUpAfter;
  while (!index.expired() && std::chrono::steady_clock::now() < deadline) co_await runtime::sleep_for(kPollEvery);
  if (!index.expired()) log::warn(kTarget, "a closed project's index is still held; trimming anyway", {});
  // malloc_trim walks every arena: not on the serving threads.
  try {
    rt->blocking().submit(trim_allocator);
  } catch (...) {
    trim_allocator();
  }
}

}  // namespace

void release_dropped_project(std::shared_ptr<DaemonProjectRecord> record) {
  if (!record) return;
  std::weak_ptr<live_index::SharedIndex> index = record->index;
  runtime::Runtime* rt = runtime::current();
  if (rt == nullptr) {
    record.reset();
    trim_allocator();
    return;
  }
  // The last share of a large index is slow to free.
  try {
    rt->blocking().submit([record = std::move(record)]() mutable { record.reset(); });
  } catch (...) {
    record.reset();
  }
  asio::co_spawn(rt->executor(), trim_once_released(std::move(index), rt), asio::detached);
}

}  // namespace tessarin::daemon
