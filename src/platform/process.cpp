/*
 * Runs a child with posix_spawn and reads a process's start time from /proc. run_process builds
 * pipes for the captured streams, spawns, then loops: poll sleeps until output arrives, the child
 * ends or time runs out, and each pass reads what is ready before a non-blocking waitpid. Leaving
 * that loop with the child reaped leads to a last drain of the pipes; leaving it otherwise leads
 * to SIGKILL and a blocking wait. Both paths end in one wait status, which is decoded into the
 * outcome.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/platform.h"

extern char** environ;

namespace tessarin::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// O_CLOEXEC keeps both ends out of any program this process starts; the child gets its end only
// through the dup2 action, whose copy does not carry the flag.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(fmt::format("failed to create a pipe: {}", errno_text(errno)));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Retries when a signal interrupts the wait. Returns the pid once reaped, 0 under WNOHANG while
// the child still runs, and -1 on any other error.
int wait_status(pid_t pid, int options, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, options);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Sets only the field that applies: exit(3) gives exit_code 3 and signal 0, while a SIGKILL leaves
// exit_code at -1 and sets signal to 9.
void fill_status(int status, ProcessOutcome& out) {
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
}

// Rounds up so that 0 means the deadline is reached: 0.4 ms left gives 1, not 0. The cap is
// applied before narrowing to int, so a distant deadline cannot overflow.
int remaining_ms(const std::optional<Clock::time_point>& deadline, int cap) {
  if (!deadline) return cap;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left < cap ? static_cast<int>(left) : cap;
}

}  // namespace

Result<ProcessOutcome> run_process(const ProcessSpec& spec, std::optional<Clock::time_point> deadline) {
  if (spec.argv.empty()) return Error(std::string("no program to run"));
  std::optional<Pipe> out_pipe, err_pipe;
  if (spec.out == StreamMode::Capture) {
    auto p = make_pipe();
    if (!p) return p.error();
    out_pipe = std::move(*p);
  }
  if (spec.err == StreamMode::Capture) {
    auto p = make_pipe();
    if (!p) return p.error();
    err_pipe = std::move(*p);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.in != StreamMode::Inherit) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto route = [&](int fd, StreamMode mode, const std::optional<Pipe>& pipe) {
    if (mode == StreamMode::Null) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
    if (mode == StreamMode::Capture) posix_spawn_file_actions_adddup2(&actions, pipe->write.get(), fd);
  };
  route(1, spec.out, out_pipe);
  route(2, spec.err, err_pipe);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

  // The child starts with default signal handling and an open mask, whatever
  // this process set for itself (SIGPIPE ignored, signals blocked).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // posix_spawn wants mutable char pointers and spec is const, hence the copy. The pointers stay
  // valid only while store is left unchanged.
  std::vector<std::string> store = spec.argv;
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error(fmt::format("failed to start {}: {}", spec.argv[0], errno_text(rc)));
  // While this process holds a write end, read never reports end of file, even after the child has
  // closed its own.
  if (out_pipe) out_pipe->write = UniqueFd();
  if (err_pipe) err_pipe->write = UniqueFd();

  ProcessOutcome outcome;
  // A descriptor that becomes readable when the child ends, where the
  // kernel has them; otherwise its end is polled for.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool exited = false;
  int status = 0;
  struct Stream {
    int fd;
    std::string* sink;
  };
  std::vector<Stream> open;
  if (out_pipe) open.push_back({out_pipe->read.get(), &outcome.out});
  if (err_pipe) open.push_back({err_pipe->read.get(), &outcome.err});
  char buf[8192];
  while (!exited) {
    std::vector<pollfd> fds;
    for (const auto& s : open) fds.push_back({s.fd, POLLIN, 0});
    if (pidfd.ok()) fds.push_back({pidfd.get(), POLLIN, 0});
    // With a pidfd the child's end wakes poll, so a long cap costs nothing; without one, 10 ms
    // bounds how late the end is noticed.
    const int wait_ms = remaining_ms(deadline, pidfd.ok() ? 60000 : 10);
    if (deadline && wait_ms == 0) {
      outcome.timed_out = true;
      break;
    }
    int n = fds.empty() ? (std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms)), 0)
                        : ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < open.size();) {
      if (n > 0 && fds[i].revents != 0) {
        ssize_t got = ::read(open[i].fd, buf, sizeof buf);
        if (got > 0) {
          // Past the limit the bytes are dropped but still read, so the child does not block on a
          // full pipe. With a limit of 1000 and 900 held, a read of 300 appends 100.
          std::size_t room = spec.capture_limit > open[i].sink->size() ? spec.capture_limit - open[i].sink->size() : 0;
          open[i].sink->append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
          // Erased in step with open so that index i names the same stream in both; the pidfd, if
          // present, stays last.
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
      }
      ++i;
    }
    // Once the streams are closed, or the child has gone, its status decides.
    if (wait_status(pid, WNOHANG, &status) == pid) exited = true;
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    wait_status(pid, 0, &status);
  } else {
    // What the child wrote just before it ended is still in the pipes.
    // Bounded: a grandchild may hold the pipe and keep writing.
    for (const auto& s : open) {
      // At most 256 reads of 8192 bytes, 2 MiB per stream; the zero-timeout poll ends it sooner
      // once the pipe is empty.
      for (int reads = 0; reads < 256; ++reads) {
        pollfd p{s.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        ssize_t got = ::read(s.fd, buf, sizeof buf);
        if (got <= 0) break;
        std::size_t room = spec.capture_limit > s.sink->size() ? spec.capture_limit - s.sink->size() : 0;
        s.sink->append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
      }
    }
  }
  fill_status(status, outcome);
  return outcome;
}

std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The name in parentheses may hold blanks; the fields after it do not.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // starttime is the 22nd field, the 20th after the name (state is the 1st).
  for (int i = 0; i < 19; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

}  // namespace tessarin::platform
