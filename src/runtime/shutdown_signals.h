// SIGINT, SIGTERM and SIGHUP seen on a thread of their own: the handler only
// wakes that thread, so a signal is acted on even while every runtime worker
// is busy or blocked. A hangup (the client's terminal closing) ends the
// session as the others do, rather than killing it before its snapshot.
#pragma once

#include <functional>
#include <thread>

namespace tessarin::runtime {

class ShutdownSignalWatcher {
 public:
  // `on_signal` runs on the watcher's thread, once for each signal.
  explicit ShutdownSignalWatcher(std::function<void(int)> on_signal);
  // Puts the previous handlers back and ends the thread.
  ~ShutdownSignalWatcher();
  ShutdownSignalWatcher(const ShutdownSignalWatcher&) = delete;
  ShutdownSignalWatcher& operator=(const ShutdownSignalWatcher&) = delete;

 private:
  std::function<void(int)> on_signal_;
  int pipe_[2] = {-1, -1};
  bool installed_ = false;
  std::thread thread_;
};

}  // namespace tessarin::runtime
