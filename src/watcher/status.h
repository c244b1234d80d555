// What the file watcher of one project reports: whether a watcher is
// attached, the changes applied, the debounce window and the last change,
// overflow and reconciliation. One mutex guards every field; nobody holds
// it for more than a read or a write (the health reports read several
// fields under it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "watcher/tree_activity.h"

namespace tessarin::watcher {

enum class WatcherMode : std::uint8_t { Active = 0, Degraded = 1, LocalFallback = 2 };

inline constexpr std::uint64_t kNormalDebounceMs = 200;
inline constexpr std::uint64_t kBurstDebounceMs = 500;

struct WatcherStatusFields {
  std::uint64_t events_processed = 0;
  std::uint64_t debounce_ms = kNormalDebounceMs;
  std::uint64_t overflow_count = 0;
  std::uint64_t reconcile_repairs = 0;
  std::optional<std::chrono::system_clock::time_point> last_change;
  std::optional<std::chrono::system_clock::time_point> last_overflow;
  std::optional<std::chrono::system_clock::time_point> last_reconcile;
  WatcherMode mode = WatcherMode::LocalFallback;
  // Folders the watch limit left without a watch; the sweep polls them.
  std::uint64_t unwatched_folders = 0;
  std::uint64_t poll_interval_secs = 0;
};

struct WatcherStatus {
  mutable std::mutex mu;
  WatcherStatusFields fields;
  // Raised for every event below the root, of any file, before any filter:
  // what was derived from the tree at one value holds until it moves. Never
  // reset, so a value is never seen twice.
  std::atomic<std::uint64_t> tree_generation{0};

  // The running watcher's change probe, none while no OS watcher runs.
  std::shared_ptr<const TreeActivity> activity() const {
    std::lock_guard lock(mu);
    return activity_;
  }
  void set_activity(std::shared_ptr<const TreeActivity> activity) {
    std::function<void()> listener;
    {
      std::lock_guard lock(mu);
      // The same probe again (a session placed ahead, then taken) is no new attachment.
      if (activity_ != activity && activity) listener = on_activity_;
      activity_ = std::move(activity);
    }
    if (listener) listener();
  }
  // Called (outside the lock, on the caller's thread: it should only hand
  // work on) each time a running watcher's probe is attached.
  void set_activity_listener(std::function<void()> listener) {
    std::lock_guard lock(mu);
    on_activity_ = std::move(listener);
  }

  WatcherStatusFields snapshot() const {
    std::lock_guard lock(mu);
    return fields;
  }
  void set_mode(WatcherMode mode) {
    std::lock_guard lock(mu);
    fields.mode = mode;
  }
  // The cleared form of a daemon-backed session's fallback: every number
  // (the debounce too) 0, no times, no watcher attached.
  void reset() {
    std::lock_guard lock(mu);
    fields = WatcherStatusFields{};
    fields.debounce_ms = 0;
    activity_.reset();
  }

 private:
  std::shared_ptr<const TreeActivity> activity_;
  std::function<void()> on_activity_;
};

std::shared_ptr<WatcherStatus> new_watcher_status();

// "{n}s ago" for a time (0 when it lies ahead), "never" for none.
std::string elapsed_text(const std::optional<std::chrono::system_clock::time_point>& t,
                         std::chrono::system_clock::time_point now);

// The full health report's "Watcher: …" line.
std::string format_watcher_line(const WatcherStatusFields& s, std::chrono::system_clock::time_point now);
// The compact report's watcher text (after "Watcher: ").
std::string format_compact_watcher_text(const WatcherStatusFields& s);

}  // namespace tessarin::watcher
