// A running debounced watcher over one root and the receiving end of its
// channel. Dropping the session stops watching; no batch arrives after.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "watcher/event_channel.h"
#include "watcher/inotify_watcher.h"
#include "watcher/watch_event.h"

namespace tessarin::watcher {

class WatcherSession {
 public:
  // `owner` keeps the threads that feed `channel` alive.
  WatcherSession(std::shared_ptr<void> owner, std::shared_ptr<EventChannel> channel)
      : owner_(std::move(owner)), channel_(std::move(channel)) {}
  WatcherSession(WatcherSession&&) = default;
  WatcherSession& operator=(WatcherSession&&) = default;
  ~WatcherSession();

  EventChannel& channel() { return *channel_; }
  // Folders left without a watch by the watch limit.
  std::vector<std::filesystem::path> unwatched_folders() const {
    return unwatched_ ? unwatched_() : std::vector<std::filesystem::path>{};
  }
  void set_unwatched_source(std::function<std::vector<std::filesystem::path>()> source) {
    unwatched_ = std::move(source);
  }
  // The OS watcher's change probe; none for a scripted source.
  const std::shared_ptr<const TreeActivity>& activity() const { return activity_; }
  void set_activity(std::shared_ptr<const TreeActivity> activity) { activity_ = std::move(activity); }

 private:
  std::shared_ptr<void> owner_;
  std::shared_ptr<EventChannel> channel_;
  std::function<std::vector<std::filesystem::path>()> unwatched_;
  std::shared_ptr<const TreeActivity> activity_;
};

using StartResult = std::variant<WatcherSession, WatchError>;

// Watches `root` recursively; each path's notifications merge over
// `debounce_ms`. Returns once the watches are in place.
StartResult start_watcher(const std::filesystem::path& root, std::uint64_t debounce_ms, InotifyOptions options = {});

// What the supervisor starts watchers with; tests put a scripted source here.
using WatcherSource = std::function<StartResult(const std::filesystem::path& root, std::uint64_t debounce_ms)>;

}  // namespace tessarin::watcher
