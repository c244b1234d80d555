// Parking cold pages in a file: the memory keeps its address and its bytes,
// and leaves the resident size. Once written to the file and mapped back
// over itself (private, writable), a page is a clean page-cache page the
// system may drop and read back, where as anonymous memory without swap it
// could never go.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/memory.h"

namespace tessarin::platform {
namespace {

constexpr std::uintptr_t kPage = 4096;

bool write_all_at(int fd, const char* from, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, from, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    from += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  return true;
}

bool read_all_at(int fd, char* to, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, to, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    to += r;
    n -= static_cast<std::size_t>(r);
    at += r;
  }
  return true;
}

}  // namespace

std::size_t park_pages(const std::vector<PageBlock>& blocks, const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::size_t parked = 0;
  off_t at = 0;
  for (const PageBlock& b : blocks) {
    const auto start = reinterpret_cast<std::uintptr_t>(b.at);
    if (b.bytes == 0 || start % kPage != 0 || b.bytes % kPage != 0) continue;
    if (!write_all_at(fd, static_cast<const char*>(b.at), b.bytes, at)) break;
    if (::mmap(b.at, b.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, at) == MAP_FAILED) {
      // A failed fixed mapping may have taken the old pages with it: put
      // private memory back with the bytes the file holds.
      if (::mmap(b.at, b.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
              MAP_FAILED ||
          !read_all_at(fd, static_cast<char*>(b.at), b.bytes, at))
        std::abort();  // the bytes are lost; reading on would answer wrong
      break;
    }
    at += static_cast<off_t>(b.bytes);
    parked += b.bytes;
  }
  // The mappings keep the file for as long as they last.
  ::close(fd);
  return parked;
}

}  // namespace tessarin::platform
