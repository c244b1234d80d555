/*
 * Turns signals into callbacks by the self-pipe method. The handler writes the signal number as
 * one byte to a pipe, and a thread blocked on the read end passes that byte to the callback. The
 * handler finds the pipe through a process-wide descriptor, so one watcher can be installed at a
 * time.
 */
#include "runtime/shutdown_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "observability/log.h"
#include "platform/platform.h"

namespace tessarin::runtime {

namespace {

std::atomic<int> g_wake_fd{-1};
struct sigaction g_previous_int {};
struct sigaction g_previous_term {};
struct sigaction g_previous_hup {};
bool g_hup_watched = false;

// Runs in signal context, so it sticks to an atomic load and write(), and restores errno for the
// code it interrupted.
void on_shutdown_signal(int sig) {
  int saved = errno;
  int fd = g_wake_fd.load();
  auto byte = static_cast<unsigned char>(sig);
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

ShutdownSignalWatcher::ShutdownSignalWatcher(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) {
    log::error("tessarin::runtime", "cannot watch for Ctrl+C: no pipe");
    return;
  }
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  int expected = -1;
  // Claims the slot only if it still holds -1. A second watcher stops here with installed_ false,
  // so its destructor just closes its own pipe.
  if (!g_wake_fd.compare_exchange_strong(expected, pipe_[1])) {
    log::error("tessarin::runtime", "cannot watch for Ctrl+C twice");
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = on_shutdown_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_previous_int);
  ::sigaction(SIGTERM, &sa, &g_previous_term);
  // A process started to outlive its terminal (nohup) keeps ignoring hangups.
  ::sigaction(SIGHUP, nullptr, &g_previous_hup);
  g_hup_watched = g_previous_hup.sa_handler != SIG_IGN;
  if (g_hup_watched) ::sigaction(SIGHUP, &sa, nullptr);
  installed_ = true;
  // Started after the handlers are in place; a signal arriving earlier waits as a byte in the
  // pipe.
  thread_ = std::thread([this] {
    platform::set_thread_name("tessarin-signals");
    for (;;) {
      unsigned char byte = 0;
      ssize_t n = ::read(pipe_[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 0) return;  // 0 is the destructor's stop
      on_signal_(byte);
    }
  });
}

ShutdownSignalWatcher::~ShutdownSignalWatcher() {
  if (installed_) {
    ::sigaction(SIGINT, &g_previous_int, nullptr);
    ::sigaction(SIGTERM, &g_previous_term, nullptr);
    if (g_hup_watched) ::sigaction(SIGHUP, &g_previous_hup, nullptr);
    g_wake_fd.store(-1);
    // The stop byte queues behind signals already written, so those still reach the callback
    // before the join returns.
    unsigned char stop = 0;
    // Retried should the pipe be full of signals not yet read.
    while (::write(pipe_[1], &stop, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
    }
    if (thread_.joinable()) thread_.join();
  }
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
}

}  // namespace tessarin::runtime
