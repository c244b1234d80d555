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

// pread or pwrite until all `n` bytes at `at` are done.
template <typename Io, typename Bytes>
bool all_at(Io io, int fd, Bytes* p, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t done = io(fd, p, n, at);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= static_cast<std::size_t>(done);
    at += done;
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
    if (!all_at(::pwrite, fd, static_cast<const char*>(b.at), b.bytes, at)) break;
    if (parked == 0) {
      // Where the file cannot be mapped at all, nothing is touched.
      void* trial = ::mmap(nullptr, b.bytes, PROT_READ, MAP_PRIVATE, fd, at);
      if (trial == MAP_FAILED) break;
      ::munmap(trial, b.bytes);
    }
    if (::mmap(b.at, b.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, at) == MAP_FAILED) {
      // Out of kernel memory for the mapping, which older kernels fail
      // after taking the old pages away: private pages with the bytes the
      // file holds are moved over the range in one step. Readers see the
      // old bytes or these, never zeros.
      void* copy = ::mmap(nullptr, b.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (copy == MAP_FAILED || !all_at(::pread, fd, static_cast<char*>(copy), b.bytes, at) ||
          ::mremap(copy, b.bytes, b.bytes, MREMAP_MAYMOVE | MREMAP_FIXED, b.at) == MAP_FAILED)
        std::abort();  // the bytes may be lost; reading on would answer wrong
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
