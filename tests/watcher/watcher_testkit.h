// Helpers of the watcher tests: draining a session's channel with a
// generous deadline, and small file-system actions.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "watcher/start_watcher.h"

namespace tessarin::watcher::testkit {

struct Seen {
  // Every event's kind per path, in arrival order.
  std::map<std::string, std::vector<WatchEventKind>> kinds;
  std::vector<WatchError> errors;
  std::size_t event_batches = 0;
  bool closed = false;

  WatchEventKind last(const std::filesystem::path& p) const {
    auto it = kinds.find(p.string());
    return it == kinds.end() ? WatchEventKind::Any : it->second.back();
  }
  bool has(const std::filesystem::path& p) const { return kinds.count(p.string()) != 0; }
};

// Takes batches until `done` holds (true) or the deadline passes (false).
inline bool drain_until(EventChannel& ch, Seen& seen, const std::function<bool(const Seen&)>& done,
                        std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done(seen)) return true;
    WatcherEventBatch b;
    switch (ch.try_receive(b)) {
      case EventChannel::Poll::Batch:
        if (b.is_events()) {
          ++seen.event_batches;
          for (auto& ev : b.events())
            for (auto& p : ev.paths) seen.kinds[p.string()].push_back(ev.kind);
        } else {
          for (auto& e : b.errors()) seen.errors.push_back(e);
        }
        continue;
      case EventChannel::Poll::Closed: seen.closed = true; return done(seen);
      case EventChannel::Poll::Empty: break;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Takes whatever arrives within `quiet`.
inline void drain_for(EventChannel& ch, Seen& seen, std::chrono::milliseconds quiet) {
  drain_until(ch, seen, [](const Seen&) { return false; }, quiet);
}

inline WatcherSession must_start(const std::filesystem::path& root, std::uint64_t debounce_ms = 50,
                                 InotifyOptions options = {}) {
  auto r = start_watcher(root, debounce_ms, std::move(options));
  if (auto* e = std::get_if<WatchError>(&r)) throw std::runtime_error("start_watcher: " + watch_error_text(*e));
  return std::move(std::get<WatcherSession>(r));
}

}  // namespace tessarin::watcher::testkit
