// Whether anything reached a watched tree since a mark, without waiting for
// the debouncer. The watcher counts each read of its inotify queue once the
// read's events are handled (new folders watched included); a probe also
// polls the queue for events the thread has not read yet. The kernel queues
// an event inside the call that changed the file, so a change made before
// the probe began is either unread (the queue polls readable), being
// handled (busy) or counted. The answer is "quiet" only while the watcher
// runs and has watched every folder it should; anything else reads as a
// change, so a caller falls back to looking at the disk.
//
// The probe also keeps a bounded journal of the paths the events named, per
// read: a caller that derived something from the tree at a mark learns what
// changed since (changes_since) and re-reads only that, as long as the
// journal still holds every read after the mark. A caller that finds
// events unread or a read under way can wait for the thread's next read to
// end (changes_since_waiting) instead of looking at the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <vector>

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

  // The paths (files and folders, absolute) that events named since `mark`,
  // and the mark to ask from next, when nothing can have reached the tree
  // unrecorded since `mark` (the terms of quiet_since); none otherwise.
  struct Changes {
    std::vector<std::filesystem::path> paths;
    std::uint64_t mark = 0;
  };
  std::optional<Changes> changes_since(std::uint64_t mark) const;
  // The same, but while the only reason for none is that events wait
  // unread or are being handled, waits for the watcher's reads to end, up
  // to `at_most` in all.
  std::optional<Changes> changes_since_waiting(std::uint64_t mark, std::chrono::milliseconds at_most) const;

  // The watcher's side.
  void attach(int inotify_fd);
  void detach();  // thread ended or watcher gone: never quiet again
  void begin_read() { busy_.store(true); }
  void end_read(bool counted) {
    if (counted) reads_.fetch_add(1);
    busy_.store(false);
    note_read_ended();
  }
  void note_gap() { gaps_.store(true); }  // a folder that should have a watch has none
  // The watcher's ignore rules were read again (an ignore file changed).
  void set_ignore(std::shared_ptr<const discovery::GitignoreMatcher> ignore) { ignore_.store(std::move(ignore)); }
  void clear_gaps() { gaps_.store(false); }
  // During a read: an event named `abs`; or events were lost (an overflow).
  void note_change(const std::filesystem::path& abs);
  void note_lost_changes();

 private:
  enum class Probe { answered, unread, never };
  Probe probe(std::uint64_t mark, Changes& out) const;
  void note_read_ended();

  const std::filesystem::path root_;
  std::atomic<std::shared_ptr<const discovery::GitignoreMatcher>> ignore_;
  mutable std::mutex mu_;  // guards fd_, so a probe never polls a reused descriptor
  int fd_ = -1;
  std::atomic<std::uint64_t> reads_{0};
  std::atomic<bool> busy_{false};
  std::atomic<bool> gaps_{false};
  // Guarded by mu_: (read number, path), oldest first; reads up to
  // lost_through_ may have lost entries.
  std::deque<std::pair<std::uint64_t, std::filesystem::path>> journal_;
  std::uint64_t lost_through_ = 0;
  // Reads ended (and detaches), for the waiters of changes_since_waiting.
  mutable std::mutex ended_mu_;
  mutable std::condition_variable ended_cv_;
  std::uint64_t ended_ = 0;
};

}  // namespace tessarin::watcher
