#include "daemon/project_release.h"

#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "install/daemon_files.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/search/name_grams.h"
#include "live_index/trigram/trigram.h"
#include "live_index/version/path_arena.h"
#include "live_index/version/shared_index.h"
#include "observability/log.h"
#include "parsing/name_lookup.h"
#include "platform/memory.h"
#include "runtime/runtime.h"
#include "tools/search/untracked.h"

namespace tessarin::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kTarget = "tessarin::daemon::registry";
// How often the last share is looked for, and how long: a history pass on a
// large tree may hold the index for minutes before it sees the close.
constexpr auto kPollEvery = 100ms;
constexpr auto kGiveUpAfter = std::chrono::minutes(10);
constexpr auto kSettleAtMost = 30s;

void trim_allocator() {
  live_index::release_kept_trigram_tables();
  live_index::release_kept_path_arenas();
  live_index::search::release_name_grams_of_gone_versions();
  // The records were made on the pools' threads and went back into their
  // arenas, whose ends only those threads can trim.
  live_index::IndexingPool::release_every_thread_memory();
  platform::release_free_memory();
  // The grammars' code and tables the project's languages touched.
  platform::release_program_pages();
  // Between projects the interned names go cold: they stay valid (ids are
  // never freed) and leave the resident size for a file in the daemon's
  // own folder, to come back from the page cache when used again.
  if (ProjectRecordCount::alive() == 0) {
    const auto home = install::resolve_home_dir();
    if (home.ok()) {
      const std::size_t parked = parsing::park_names(home.value->string());
      log::debug(kTarget, "parked the interned names between projects", {{"bytes", parked}});
    }
  }
}

// The handle and the version it published last: either may outlive the
// other (a tool call's frame, the release task's free).
struct Held {
  std::weak_ptr<live_index::SharedIndex> index;
  std::weak_ptr<const live_index::LiveIndex> version;
  bool gone() const { return index.expired() && version.expired(); }
};

asio::awaitable<void> trim_once_released(Held held, runtime::Runtime* rt) {
  const auto deadline = std::chrono::steady_clock::now() + kGiveUpAfter;
  while (!held.gone() && std::chrono::steady_clock::now() < deadline) co_await runtime::sleep_for(kPollEvery);
  if (!held.gone()) log::warn(kTarget, "a closed project's index is still held; trimming anyway", {});
  // The last share's owner is still freeing it when the count reaches zero:
  // trimmed before that ends, most of it would stay with the allocator.
  const auto settle_by = std::chrono::steady_clock::now() + kSettleAtMost;
  for (std::size_t before = platform::allocated_bytes(); std::chrono::steady_clock::now() < settle_by;) {
    co_await runtime::sleep_for(kPollEvery);
    const std::size_t now = platform::allocated_bytes();
    if (now >= before) break;
    before = now;
  }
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
  tools::search_tools::forget_untracked_listing(record->watcher_status.get());
  Held held;
  held.index = record->index;
  if (record->index) held.version = live_index::load_live_index(*record->index);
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
  asio::co_spawn(rt->executor(), trim_once_released(std::move(held), rt), asio::detached);
}

}  // namespace tessarin::daemon
