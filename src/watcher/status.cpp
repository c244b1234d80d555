/*
 * Turns the status fields into the health reports' text, one full line and one compact form. Both
 * choose the wording by mode first, then by which counters and times are set. Nothing here takes
 * the status mutex, so the caller passes a snapshot or holds the lock itself.
 */
#include "watcher/status.h"

#include <fmt/format.h>

namespace tessarin::watcher {

std::shared_ptr<WatcherStatus> new_watcher_status() { return std::make_shared<WatcherStatus>(); }

std::string elapsed_text(const std::optional<std::chrono::system_clock::time_point>& t,
                         std::chrono::system_clock::time_point now) {
  if (!t) return "never";
  // The cast drops fractions, so 1.9 s reads "1s ago". The wall clock can be set back, which would
  // make the difference negative.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
  return fmt::format("{}s ago", secs > 0 ? secs : 0);
}

std::string format_watcher_line(const WatcherStatusFields& s, std::chrono::system_clock::time_point now) {
  switch (s.mode) {
    case WatcherMode::LocalFallback:
      // reset() leaves the debounce at 0, and that marks the cleared form. A fresh status starts
      // at 200 ms, so it reads "off" instead.
      if (s.debounce_ms == 0 && s.overflow_count == 0 && s.reconcile_repairs == 0 && !s.last_overflow &&
          !s.last_reconcile)
        return "Watcher: local-fallback (no watcher attached; daemon proxy unavailable)";
      return "Watcher: off";
    case WatcherMode::Degraded:
      return fmt::format(
          "Watcher: degraded (event stream failed after {} processed events, overflows: {}, reconcile repairs: {}, "
          "last overflow: {}, last reconcile: {})",
          s.events_processed, s.overflow_count, s.reconcile_repairs, elapsed_text(s.last_overflow, now),
          elapsed_text(s.last_reconcile, now));
    case WatcherMode::Active:
      // Tested before the counters: with part of the tree unwatched the line says degraded
      // although the mode is still Active.
      if (s.unwatched_folders > 0)
        return fmt::format("Watcher: degraded \u2014 {} folders not watched (inotify limit); polled every {}s",
                           s.unwatched_folders, s.poll_interval_secs);
      if (s.events_processed > 0 || s.last_change)
        return fmt::format(
            "Watcher: active (event-driven; {} events, last change: {}, debounce: {}ms, overflows: {}, reconcile "
            "repairs: {}, last overflow: {}, last reconcile: {})",
            s.events_processed, elapsed_text(s.last_change, now), s.debounce_ms, s.overflow_count,
            s.reconcile_repairs, elapsed_text(s.last_overflow, now), elapsed_text(s.last_reconcile, now));
      // Reached with no event processed and no last change, so overflows and repairs still show on
      // an otherwise idle watcher.
      if (s.overflow_count > 0 || s.reconcile_repairs > 0)
        return fmt::format(
            "Watcher: active (idle; debounce: {}ms, overflows: {}, reconcile repairs: {}, last reconcile: {})",
            s.debounce_ms, s.overflow_count, s.reconcile_repairs, elapsed_text(s.last_reconcile, now));
      return fmt::format("Watcher: active (idle; event-driven, waiting for filesystem changes, debounce: {}ms)",
                         s.debounce_ms);
  }
  // Each mode returns above; this serves a value outside the enum.
  return "Watcher: off";
}

std::string format_compact_watcher_text(const WatcherStatusFields& s) {
  switch (s.mode) {
    case WatcherMode::LocalFallback:
      if (s.events_processed == 0 && s.debounce_ms == 0 && s.overflow_count == 0 && s.reconcile_repairs == 0 &&
          !s.last_change && !s.last_overflow && !s.last_reconcile)
        return "local-fallback (no watcher attached)";
      return "off";
    case WatcherMode::Degraded:
      return fmt::format("degraded (events: {}, overflows: {}, repairs: {})", s.events_processed, s.overflow_count,
                         s.reconcile_repairs);
    case WatcherMode::Active:
      if (s.unwatched_folders > 0) return fmt::format("degraded ({} folders not watched)", s.unwatched_folders);
      // One non-zero counter or a last change is enough to leave "active/idle"; a single repair
      // without events reads "active (events: 0, overflows: 0, repairs: 1)".
      if (s.events_processed > 0 || s.last_change || s.overflow_count > 0 || s.reconcile_repairs > 0)
        return fmt::format("active (events: {}, overflows: {}, repairs: {})", s.events_processed, s.overflow_count,
                           s.reconcile_repairs);
      return "active/idle";
  }
  return "off";
}

}  // namespace tessarin::watcher
