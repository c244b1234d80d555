#include "live_index/persist/serve_restored.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "common/error.h"
#include "live_index/persist/restore_project.h"
#include "live_index/persist/snapshot.h"
#include "live_index/persist/wire.h"
#include "live_index/search/pool.h"
#include "live_index/version/index_ref_maps.h"
#include "observability/log.h"
#include "platform/threads.h"

namespace tessarin::live_index::persist {
namespace {

constexpr const char* kTarget = "tessarin";

// How long the restored reference maps let the first answers have the
// machine, unless a reader waits for them sooner.
constexpr std::chrono::milliseconds kRefMapsGrace{50};

// Test seam: TESSARIN_TEST_REF_MAPS_PAUSE_MS holds the restored reference
// maps back that long, so that their readers come before them.
void pause_before_ref_maps_for_testing() {
  const char* raw = std::getenv("TESSARIN_TEST_REF_MAPS_PAUSE_MS");
  if (raw == nullptr || *raw == '\0') return;
  const auto ms = std::strtoull(raw, nullptr, 10);
  if (ms == 0) return;
  log::warn(kTarget, fmt::format("test pause of {} ms before the restored reference maps", ms));
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

std::shared_ptr<RestoredIndex> restore_for_serving(const std::filesystem::path& root, runtime::BlockingPool* pool) {
  // The first answer's search spreads over the search pool: its threads
  // and their heaps are made beside the restore instead of by that answer.
  if (pool != nullptr) pool->submit([] { search::start_search_pool(); });
  // The first answers need none of the reference maps: they are made once
  // the restored index is out.
  return restore_project_snapshot(root, true);
}

RestoredPublication publish_restored_index(SharedIndex& shared, RestoredIndex& restored) {
  RestoredPublication out;
  out.files = restored.index.files.size();
  out.set_aside = restored.set_aside;
  out.verify_state = snapshot_verify_state_debug(restored.index.snapshot_verify_state);
  out.snapshot_file = restored.snapshot_file;
  if (restored.ref_maps_later) {
    out.awaiting_ref_maps = publish_index_before_ref_maps(shared, std::move(restored.index));
    out.ref_maps_later = std::move(restored.ref_maps_later);
    out.name_grams_later = std::move(restored.name_grams_later);
  } else {
    publish_index(shared, std::move(restored.index));
  }
  restored.ref_maps_later = nullptr;
  restored.name_grams_later.reset();
  std::lock_guard known(shared.snapshot_on_disk_lock);
  shared.snapshot_on_disk = restored.on_disk;
  return out;
}

void complete_restored_ref_maps(SharedIndex& shared, const std::filesystem::path& root,
                                RestoredPublication& publication) {
  std::shared_ptr<const LiveIndex> published = std::move(publication.awaiting_ref_maps);
  if (!published) return;
  pause_before_ref_maps_for_testing();
  // The first answers go first, unless one needs the maps. (Made on a pool
  // that gives way to the answering threads instead, beside them, they
  // slowed those answers more: such a thread holding the process's
  // memory-map lock for its allocations held up their page faults.)
  shared.ref_maps_latch.wait_for_demand(kRefMapsGrace);
  platform::NormalPolicyScope normal;
  const auto began = std::chrono::steady_clock::now();
  // The name grams first: every symbol search scans until they are in.
  if (auto name_grams = std::move(publication.name_grams_later)) {
    try {
      name_grams->prepare();
    } catch (...) {
      log::error(kTarget, "adding the restored names to the name grams failed",
                 {{"e", exception_message(std::current_exception(), "unknown error")}});
    }
  }
  IndexRefMaps maps;
  bool made = false;
  try {
    if (publication.ref_maps_later) {
      maps = publication.ref_maps_later();
      made = true;
    }
  } catch (const wire::WireFault& fault) {
    quarantine_snapshot_of(root, publication.snapshot_file, fault.text);
    std::lock_guard known(shared.snapshot_on_disk_lock);
    shared.snapshot_on_disk.reset();
  } catch (...) {
    log::error(kTarget, "reading the restored reference maps failed",
               {{"e", exception_message(std::current_exception(), "unknown error")}});
  }
  if (!made) {
    try {
      maps = ref_maps_from_records(*published);
    } catch (...) {
      log::error(kTarget, "making the restored reference maps failed",
                 {{"e", exception_message(std::current_exception(), "unknown error")}});
    }
  }
  publication.ref_maps_later = nullptr;  // what it held goes before the version it was made for
  complete_ref_maps(shared, published, std::move(maps));
  log::debug(kTarget, "restored reference maps in",
             {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                         .count()}});
}

}  // namespace tessarin::live_index::persist
