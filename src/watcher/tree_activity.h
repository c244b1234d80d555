// Whether anything reached a watched tree since a mark, without waiting for
// the debouncer. The watcher counts each read of its inotify queue once the
// read's events are handled (new folders watched included); a probe also
// polls the queue for events the thread has not read yet. The kernel queues
// an event inside the call that changed the file, so a change made before
// the probe began is either unread (the queue polls readable), being
// handled (busy) or counted. The answer is "quiet" only while the watcher
// runs and has watched every folder it should; anything else reads as a
// change, so a caller falls back to looking at the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "discovery/gitignore.h"

namespace tessarin::watcher {

// The folders the inotify watcher leaves without a watch: hidden names and
// what its ignore rules exclude. One rule for the watcher and its probes.
bool watcher_skips_folder(const std::filesystem::path& root, const discovery::GitignoreMatcher* ignore,
                          const std::filesystem::path& abs);

class TreeActivity {
 public:
  TreeActivity(std::filesystem::path root, std::shared_ptr<const discovery::GitignoreMatcher> ignore)
      : root_(std::move(root)), ignore_(std::move(ignore)) {}

  // The value to hand back to quiet_since.
  std::uint64_t mark() const { return reads_.load(); }
  // True only when no change can have reached the tree since `mark`.
  bool quiet_since(std::uint64_t mark) const;
  // Whether a folder below the root is one the watcher watches when it can.
  bool covers_folder(const std::filesystem::path& abs) const;

  // The watcher's side.
  void attach(int inotify_fd);
  void detach();  // thread ended or watcher gone: never quiet again
  void begin_read() { busy_.store(true); }
  void end_read(bool counted) {
    if (counted) reads_.fetch_add(1);
    busy_.store(false);
  }
  void note_gap() { gaps_.store(true); }  // a folder that should have a watch has none
  void clear_gaps() { gaps_.store(false); }

 private:
  const std::filesystem::path root_;
  const std::shared_ptr<const discovery::GitignoreMatcher> ignore_;
  mutable std::mutex mu_;  // guards fd_, so a probe never polls a reused descriptor
  int fd_ = -1;
  std::atomic<std::uint64_t> reads_{0};
  std::atomic<bool> busy_{false};
  std::atomic<bool> gaps_{false};
};

}  // namespace tessarin::watcher
