// Applies one batch of debounced events to the index: created and modified
// files are re-read, removed ones dropped (a path said removed that holds a
// file again is re-read). Keeps the per-path burst record
// from which the next watcher start takes its debounce window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "watcher/status.h"
#include "watcher/watch_event.h"

namespace tessarin::live_index {
class SharedIndex;
}

namespace tessarin::watcher {

inline constexpr std::chrono::milliseconds kBurstWindow{200};
inline constexpr std::uint32_t kBurstThreshold = 3;
inline constexpr std::chrono::seconds kBurstEntryTtl{10};

struct BurstEntry {
  std::chrono::steady_clock::time_point first_seen;
  std::chrono::steady_clock::time_point last_seen;
  std::uint32_t event_count = 0;
  bool burst = false;
};

// Keyed by the event's absolute path, compared component by component.
using PathBurstMap = std::map<std::filesystem::path, BurstEntry>;

// The index key of an event path below `root` ("/"-joined, undecodable
// bytes as U+FFFD); none for a path outside the root or the root itself.
std::optional<std::string> relative_event_path(const std::filesystem::path& path, const std::filesystem::path& root);

// Counts one create or modify event of the entry at `now`.
void record_burst_event(BurstEntry& entry, std::chrono::steady_clock::time_point now);
// Drops entries last seen `kBurstEntryTtl` or longer before `now`.
void prune_burst_map(PathBurstMap& map, std::chrono::steady_clock::time_point now);

PathBurstMap process_events(std::vector<WatchEvent> events, const std::filesystem::path& root,
                            const std::shared_ptr<live_index::SharedIndex>& index,
                            const std::shared_ptr<WatcherStatus>& status, const std::atomic<bool>& cancel_flag,
                            std::uint64_t generation, PathBurstMap burst_map);

}  // namespace tessarin::watcher
