// When the coupling store is opened, built and kept current: the mode from
// TESSARIN_COUPLING, the store at load, the lazy preparation on request and
// the watcher's tick, with at most one preparation per project root.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "live_index/coupling/store.h"

namespace tessarin::live_index {

class SharedIndex;

enum class CouplingMode : std::uint8_t { Lazy, WarmOnStart, Disabled };

// Read afresh on every call.
CouplingMode coupling_mode_from_env();

// `.tessarin/coupling.db` under the root.
std::filesystem::path coupling_db_path(const std::filesystem::path& root);

// The handle the loaded index keeps, or none. Warm mode starts the
// "coupling-init" thread unless a preparation of the root is running.
CouplingStoreHandle init_coupling_store(const std::filesystem::path& root);

// None when there is no store file (or a folder in its place); an error
// text when it does not open.
Result<CouplingStoreHandle> open_existing_coupling_store(const std::filesystem::path& root);

// True while a preparation of the root runs.
using CouplingGuard = std::shared_ptr<std::atomic<bool>>;
// The same guard for every spelling of one root ("a//b/", "a/b").
CouplingGuard coupling_guard_for_root(const std::filesystem::path& root);

Result<void> prepare_coupling_store(const std::filesystem::path& db_path, const std::filesystem::path& root);

// false: a "coupling-lazy-prepare" thread started; true: one already runs.
// Errors: "not a git repository", "coupling lazy prepare spawn failed: {}".
Result<bool> spawn_coupling_lazy_prepare(const std::filesystem::path& root);

// The watcher's periodic refresh, on a blocking-pool thread; nothing when
// the index generation moved on since `expected_generation`.
void run_coupling_tick(const std::filesystem::path& root, std::uint64_t expected_generation, SharedIndex& shared);

// Test seam: makes the next thread starts fail with this errno (0 clears).
void set_coupling_thread_start_failure_for_testing(int error);

}  // namespace tessarin::live_index
