#include "git/index_guard.h"

#include <git2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace tessarin::git {
namespace {

constexpr std::uint64_t kHeaderBytes = 12;
// The shortest trailing checksum (SHA-1).
constexpr std::uint64_t kChecksumBytes = 20;
// Every entry holds at least its fixed fields: times, device, inode, mode,
// ids, sizes (40 bytes), the object id (20) and the flags (2).
constexpr std::uint64_t kLeastEntryBytes = 62;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

}  // namespace

int refuse_oversized_index_count(git_repository* repo) {
  const char* gitdir = repo == nullptr ? nullptr : git_repository_path(repo);
  if (gitdir == nullptr) return 0;
  const std::string path = std::string(gitdir) + "index";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return 0;
  struct stat st {};
  unsigned char header[kHeaderBytes];
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      got = ::pread(fd, header, sizeof header, 0);
    } while (got < 0 && errno == EINTR);
  }
  ::close(fd);
  if (got != static_cast<ssize_t>(sizeof header) || header[0] != 'D' || header[1] != 'I' || header[2] != 'R' ||
      header[3] != 'C')
    return 0;
  // A header libgit2 refuses, or a file too short for one and its
  // checksum, fails there before anything is sized.
  const std::uint32_t version = be32(header + 4);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (version < 2 || version > 4 || size < kHeaderBytes + kChecksumBytes) return 0;
  if (be32(header + 8) <= (size - kHeaderBytes - kChecksumBytes) / kLeastEntryBytes) return 0;
  git_error_set_str(GIT_ERROR_INDEX, "invalid data in index - invalid entry");
  return GIT_ERROR;
}

int guarded_repository_index(git_index** out, git_repository* repo) {
  if (const int rc = refuse_oversized_index_count(repo); rc != 0) return rc;
  return git_repository_index(out, repo);
}

}  // namespace tessarin::git
