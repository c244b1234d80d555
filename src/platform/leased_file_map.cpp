#include "platform/leased_file_map.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "platform/memory.h"

namespace tessarin::platform {
namespace {

void unlease(int fd) { (void)::fcntl(fd, F_SETLEASE, F_UNLCK); }

}  // namespace

std::optional<LeasedFileMap> LeasedFileMap::map(int fd, std::size_t size) {
  if (size == 0) return std::nullopt;
  // A lease break tells its holder by a signal, SIGIO unless set, whose
  // default ends the process. The lease names this process as the one told
  // only when the file names none, so the signal is set to one ignored by
  // default first, and the owner cleared once the lease holds: from then on
  // a break tells no one, and the opener just waits for the map to go.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return std::nullopt;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return std::nullopt;
  (void)::fcntl(fd, F_SETOWN, 0);
  // A writer that came and went between the open and the lease may have
  // cut the file or grown it: only the size that was opened is mapped.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) {
    unlease(fd);
    return std::nullopt;
  }
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED) {
    unlease(fd);
    return std::nullopt;
  }
  return LeasedFileMap(fd, static_cast<const char*>(at), size);
}

LeasedFileMap::LeasedFileMap(LeasedFileMap&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

LeasedFileMap::~LeasedFileMap() {
  if (data_ == nullptr) return;
  ::munmap(const_cast<char*>(data_), size_);
  unlease(fd_);
}

void LeasedFileMap::drop(std::string_view stretch) const {
  if (stretch.empty() || stretch.data() < data_ || stretch.data() + stretch.size() > data_ + size_) return;
  discard_pages(const_cast<char*>(stretch.data()), stretch.size());
}

}  // namespace tessarin::platform
