/*
 * Pins down what a watcher status holds when new and after a reset, and the exact health text made
 * from its fields. The first test changes the fields under the status lock and reads them back
 * through snapshots. The second needs no watcher: it fills plain field structs and runs them
 * through the full and the compact formatter against one fixed time, so the ages in the text do
 * not depend on how long the test takes.
 */
#include <gtest/gtest.h>

#include "watcher/status.h"

using namespace std::chrono_literals;

namespace tessarin::watcher {
namespace {

TEST(WatcherStatus, FreshAndReset) {
  auto s = new_watcher_status()->snapshot();
  EXPECT_EQ(s.mode, WatcherMode::LocalFallback);
  EXPECT_EQ(s.debounce_ms, 200u);
  // The counts are unsigned, so in practice a zero sum means that none of the three has moved.
  EXPECT_EQ(s.events_processed + s.overflow_count + s.reconcile_repairs, 0u);
  EXPECT_FALSE(s.last_change || s.last_overflow || s.last_reconcile);
  auto status = new_watcher_status();
  {
    // The block ends before reset and snapshot are called, so the test does not hold the lock
    // across them.
    std::lock_guard lock(status->mu);
    status->fields.events_processed = 4;
    status->fields.last_change = std::chrono::system_clock::now();
    status->fields.mode = WatcherMode::Active;
  }
  status->reset();
  s = status->snapshot();
  // A reset status is not the same as a new one: its debounce is 0, not 200. The table below shows
  // the effect, where local fallback with 0 reads as no watcher attached and with 200 as off.
  EXPECT_EQ(s.debounce_ms, 0u);
  EXPECT_EQ(s.events_processed, 0u);
  EXPECT_FALSE(s.last_change);
  EXPECT_EQ(s.mode, WatcherMode::LocalFallback);
}

TEST(WatcherLine, EveryStateOfTheHealthLines) {
  const auto now = std::chrono::system_clock::now();
  auto fields = [](WatcherMode m, std::uint64_t debounce, std::uint64_t events, std::uint64_t overflows,
                   std::uint64_t repairs) {
    WatcherStatusFields f;
    f.mode = m;
    f.debounce_ms = debounce;
    f.events_processed = events;
    f.overflow_count = overflows;
    f.reconcile_repairs = repairs;
    return f;
  };
  struct Row {
    WatcherStatusFields f;
    std::string full, compact;
  };
  WatcherStatusFields changed = fields(WatcherMode::Active, 200, 12, 1, 3);
  changed.last_change = now - 5s;
  changed.last_reconcile = now - 61s;
  // No events but a time of last change: that time alone is enough to leave the idle wording for
  // the event-driven one.
  WatcherStatusFields stamped = fields(WatcherMode::Active, 500, 0, 0, 0);
  stamped.last_change = now + 3s;  // ahead of the clock: 0s
  WatcherStatusFields degraded = fields(WatcherMode::Degraded, 200, 7, 2, 1);
  degraded.last_overflow = now - 2s;
  WatcherStatusFields reconciled_off = fields(WatcherMode::LocalFallback, 0, 0, 0, 0);
  reconciled_off.last_reconcile = now;
  // Events alone: the full line ignores them in this state, the compact text does not.
  WatcherStatusFields events_only = fields(WatcherMode::LocalFallback, 0, 3, 0, 0);
  events_only.last_change = now;
  // An active watcher has three full forms: waiting when nothing has happened, idle with counters
  // when there were overflows but no change, and event-driven once there is a last change. Ages
  // stay in seconds, so 61s is not turned into minutes.
  Row rows[] = {
      {fields(WatcherMode::LocalFallback, 0, 0, 0, 0),
       "Watcher: local-fallback (no watcher attached; daemon proxy unavailable)", "local-fallback (no watcher attached)"},
      {fields(WatcherMode::LocalFallback, 200, 0, 0, 0), "Watcher: off", "off"},
      {reconciled_off, "Watcher: off", "off"},
      {events_only, "Watcher: local-fallback (no watcher attached; daemon proxy unavailable)", "off"},
      {fields(WatcherMode::Active, 200, 0, 0, 0),
       "Watcher: active (idle; event-driven, waiting for filesystem changes, debounce: 200ms)", "active/idle"},
      {fields(WatcherMode::Active, 200, 0, 2, 0),
       "Watcher: active (idle; debounce: 200ms, overflows: 2, reconcile repairs: 0, last reconcile: never)",
       "active (events: 0, overflows: 2, repairs: 0)"},
      {changed,
       "Watcher: active (event-driven; 12 events, last change: 5s ago, debounce: 200ms, overflows: 1, reconcile "
       "repairs: 3, last overflow: never, last reconcile: 61s ago)",
       "active (events: 12, overflows: 1, repairs: 3)"},
      {stamped,
       "Watcher: active (event-driven; 0 events, last change: 0s ago, debounce: 500ms, overflows: 0, reconcile "
       "repairs: 0, last overflow: never, last reconcile: never)",
       "active (events: 0, overflows: 0, repairs: 0)"},
      {degraded,
       "Watcher: degraded (event stream failed after 7 processed events, overflows: 2, reconcile repairs: 1, last "
       "overflow: 2s ago, last reconcile: never)",
       "degraded (events: 7, overflows: 2, repairs: 1)"},
  };
  for (const Row& r : rows) {
    // The compact text shows no ages, so it takes no clock.
    EXPECT_EQ(format_watcher_line(r.f, now), r.full);
    EXPECT_EQ(format_compact_watcher_text(r.f), r.compact);
  }
}

}  // namespace
}  // namespace tessarin::watcher
