// Merges the OS watcher's notifications per path over one window and sends
// them, with the watcher's errors, as batches on the channel. Its thread
// sleeps until the next event is due.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "watcher/event_channel.h"
#include "watcher/watch_event.h"

namespace tessarin::watcher {

enum class RawChange : std::uint8_t { Create, Modify, Remove };

// The merged kind of a path's notifications: Remove when the last one
// removed it, Create when the first one created it, otherwise Modify.
WatchEventKind merge_kind(RawChange first, RawChange last);

class Debouncer {
 public:
  // Starts the thread; throws std::system_error when it cannot.
  Debouncer(std::chrono::milliseconds window, std::shared_ptr<EventChannel> channel);
  ~Debouncer();  // stops and joins the thread
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  void notify(const std::filesystem::path& path, RawChange change);
  void notify_error(WatchError error);
  // The source has ended: what is pending goes out now, then the channel closes.
  void finish();

 private:
  struct Pending {
    RawChange first;
    RawChange last;
    std::chrono::steady_clock::time_point first_seen;
    std::filesystem::path path;
    std::uint64_t seq;
  };
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::string key;
    std::uint64_t seq;
  };
  void run();
  // Takes every pending entry due by `now` (all of them with `all`).
  std::vector<WatchEvent> take_due(std::chrono::steady_clock::time_point now, bool all);

  const std::chrono::milliseconds window_;
  std::shared_ptr<EventChannel> channel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Pending> pending_;
  std::deque<Due> due_;  // first-seen order, so due times never go down
  std::vector<WatchError> errors_;
  std::uint64_t next_seq_ = 0;
  bool finishing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tessarin::watcher
