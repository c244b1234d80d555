/*
 * Talks to a child process through its three pipes from a single thread. Sending, reading a line,
 * waiting for error text and finishing all go through pump(), which writes queued input and
 * collects both outputs at the same time, so neither side can block the other on a full pipe.
 * Bytes wait in to_write_, out_ and err_ between calls, and a descriptor of -1 marks a closed
 * pipe.
 */
#include "support/line_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace tessarin::testkit {

LineProcess::LineProcess(const std::filesystem::path& exe, const ProcessOptions& opts)
    : child_(spawn_process(exe, opts)) {
  // A blocking write of a long line could hang while the child itself waits for its output to be
  // read.
  if (child_.in_fd >= 0) fcntl(child_.in_fd, F_SETFL, O_NONBLOCK);
}

LineProcess::~LineProcess() {
  if (!finished_ && started()) {
    kill(child_.pid, SIGKILL);
    waitpid(child_.pid, nullptr, 0);
  }
  for (int fd : {child_.in_fd, child_.out_fd, child_.err_fd}) {
    if (fd >= 0) close(fd);
  }
}

template <typename Done>
void LineProcess::pump(int timeout_ms, Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // done() is checked first, so a call whose condition already holds returns without touching the
  // pipes.
  while (!done() && (child_.out_fd >= 0 || child_.err_fd >= 0)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    std::vector<pollfd> fds;
    // Asked about just when input is queued; an idle stdin is nearly always writable and would
    // make the loop spin.
    if (child_.in_fd >= 0 && !to_write_.empty()) fds.push_back({child_.in_fd, POLLOUT, 0});
    if (child_.out_fd >= 0) fds.push_back({child_.out_fd, POLLIN, 0});
    if (child_.err_fd >= 0) fds.push_back({child_.err_fd, POLLIN, 0});
    // A timeout and an interrupted poll both return to the loop head, where the remaining time is
    // worked out anew.
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
    for (auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == child_.in_fd) {
        // A partial write leaves the rest queued for the next round. A lasting error closes stdin,
        // and the -1 ends the wait in send() and finish().
        ssize_t n = write(p.fd, to_write_.data(), to_write_.size());
        if (n > 0) {
          to_write_.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          close(child_.in_fd);
          child_.in_fd = -1;
        }
        continue;
      }
      // read_once() needs the member itself, not the copy in p.fd, so that its -1 is stored in
      // child_.
      read_once(p.fd == child_.out_fd ? child_.out_fd : child_.err_fd);
    }
  }
}

void LineProcess::read_once(int& fd) {
  char buf[65536];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    close(fd);
    fd = -1;
    return;
  }
  (&fd == &child_.out_fd ? out_ : err_).append(buf, static_cast<std::size_t>(n));
}

// On a timeout the unsent bytes stay queued and go out with a later pump, so sending the line
// again would deliver it twice.
bool LineProcess::send(std::string_view line, int timeout_ms) {
  if (child_.in_fd < 0) return false;
  to_write_.append(line);
  to_write_ += '\n';
  pump(timeout_ms, [this] { return to_write_.empty() || child_.in_fd < 0; });
  return to_write_.empty();
}

std::optional<std::string> LineProcess::next_line(int timeout_ms) {
  pump(timeout_ms, [this] { return out_.find('\n') != std::string::npos; });
  auto nl = out_.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = out_.substr(0, nl);
  // With "a\nb\npart" in out_, the call returns "a" and leaves "b\npart"; the unfinished tail
  // waits for more data or for finish().
  out_.erase(0, nl + 1);
  return line;
}

void LineProcess::take_written() {
  for (;;) {
    std::vector<pollfd> fds;
    if (child_.out_fd >= 0) fds.push_back({child_.out_fd, POLLIN, 0});
    if (child_.err_fd >= 0) fds.push_back({child_.err_fd, POLLIN, 0});
    // A zero timeout makes poll report just what is ready now. The loop repeats because one read
    // may not empty a pipe.
    if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0) return;
    for (auto& p : fds)
      if (p.revents != 0) read_once(p.fd == child_.out_fd ? child_.out_fd : child_.err_fd);
  }
}

bool LineProcess::wait_for_err(std::string_view text, int timeout_ms) {
  pump(timeout_ms, [this, text] { return err_.find(text) != std::string::npos; });
  return err_.find(text) != std::string::npos;
}

ProcessResult LineProcess::finish(int timeout_ms) {
  ProcessResult r;
  // Once waited for, the child's pid may be another process's by now.
  if (!started() || finished_) return r;
  pump(timeout_ms, [this] { return to_write_.empty() || child_.in_fd < 0; });
  if (child_.in_fd >= 0) {
    close(child_.in_fd);
    child_.in_fd = -1;
  }
  // Closing stdin has told the child that no more input comes; this reads until both outputs end.
  // Each of the two pumps has its own timeout_ms, so finish() may take about twice that long.
  pump(timeout_ms, [] { return false; });
  // An output still open means time ran out; without the kill, the waitpid below could block
  // without limit.
  if (child_.out_fd >= 0 || child_.err_fd >= 0) kill(child_.pid, SIGKILL);
  int status = 0;
  waitpid(child_.pid, &status, 0);
  finished_ = true;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = std::move(out_);
  // Copied, not moved, so that err() still has the text after finish().
  r.err = err_;
  return r;
}

}  // namespace tessarin::testkit
