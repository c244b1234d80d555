/*
 * Watches a whole folder through a non-blocking inotify descriptor the object owns, and drains the
 * queue on demand to tell whether an event named the one file.
 */
#include "platform/file_write_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tessarin::platform {

std::optional<FileWriteWatch> FileWriteWatch::open(const std::filesystem::path& folder, std::string name) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // On the folder, not the file: a watch on the file would stay with the old inode after a rename
  // replaced it.
  if (::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  return FileWriteWatch(fd, std::move(name));
}

FileWriteWatch::FileWriteWatch(FileWriteWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

FileWriteWatch::~FileWriteWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileWriteWatch::take_writes() {
  bool written = false;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An empty queue fails with EAGAIN and ends the loop here.
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      // For "a.txt" with len 16, the comparison stops at the shared zero after five characters;
      // "a.txt.tmp" differs there.
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      // The kernel pads the name with zeros.
      if (ev->len > 0 && std::strncmp(ev->name, name_.c_str(), ev->len) == 0 && name_.size() < ev->len) written = true;
      if (ev->mask & IN_Q_OVERFLOW) written = true;  // events were lost: look again
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  return written;
}

}  // namespace tessarin::platform
