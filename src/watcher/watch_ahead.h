// A project's watches placed while its index is still being built or
// checked, so that the tree's probe covers every folder by the time the
// index is ready rather than one walk of the folders later: until then a
// caller that follows the tree through the probe (the untracked listing)
// can only compare every folder with the disk. The supervisor's first start
// takes the session as its own; the events meanwhile wait in its channel
// until the index is there to take them, and the start's sweep finds what
// changed before the watches. The watches are placed with the options the
// supervisor would use. Dropped untaken, the session stops and its probe
// leaves the status; a session placed after the take is dropped at once.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "watcher/start_watcher.h"
#include "watcher/status.h"

namespace tessarin::watcher {

class WatchAhead {
 public:
  WatchAhead(std::filesystem::path root, std::shared_ptr<WatcherStatus> status);
  ~WatchAhead();
  WatchAhead(const WatchAhead&) = delete;
  WatchAhead& operator=(const WatchAhead&) = delete;

  // Places the watches (a walk of the folders) and puts the probe on the
  // status; a second call waits for the first one's end. False when they
  // could not be placed or the session was taken already: the supervisor
  // then starts its own, as without this.
  bool start();
  // The session for a start of the supervisor over `root`, once (a start
  // under way is waited for); none when none was placed or the root is
  // another.
  std::optional<WatcherSession> take(const std::filesystem::path& root);

 private:
  const std::filesystem::path root_;
  const std::weak_ptr<WatcherStatus> status_;
  std::mutex start_mu_;  // one start at a time; held for its whole walk
  std::mutex mu_;
  // Under mu_: a placed session stays here until the take.
  bool taken_ = false;
  std::optional<WatcherSession> session_;
};

}  // namespace tessarin::watcher
