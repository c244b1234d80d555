// A regular file's bytes read straight from the page cache through a
// private read-only mapping, under a read lease on the open file: while the
// map lives, no process can open the file for writing or truncate it (such
// an open waits until the map goes), so the bytes cannot change under a
// reader and no page of the map can vanish (a truncated mapping would fault
// with SIGBUS). A replace by rename leaves the mapped file as it is. Where
// the lease cannot be had (a writer holds the file open, the file is
// another user's, the file system has no leases) there is no map, and the
// caller reads the file as before.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tessarin::platform {

class LeasedFileMap {
 public:
  // The open file `fd` (opened read-only, `size` bytes when it was opened),
  // mapped whole; none when the lease cannot be had, the file's size moved
  // since, or the mapping fails. `fd` must stay open while the map lives.
  static std::optional<LeasedFileMap> map(int fd, std::size_t size);

  LeasedFileMap(LeasedFileMap&& o) noexcept;
  LeasedFileMap& operator=(LeasedFileMap&&) = delete;
  LeasedFileMap(const LeasedFileMap&) = delete;
  LeasedFileMap& operator=(const LeasedFileMap&) = delete;
  // The map goes first, then the lease: a writer waiting on it finds no
  // page of it left to take away.
  ~LeasedFileMap();

  std::string_view view() const { return {data_, size_}; }
  // Drops the whole pages inside `stretch` (a part of view()) from the
  // resident size; they read the same again from the page cache.
  void drop(std::string_view stretch) const;

 private:
  LeasedFileMap(int fd, const char* data, std::size_t size) : fd_(fd), data_(data), size_(size) {}
  int fd_;
  const char* data_;
  std::size_t size_;
};

}  // namespace tessarin::platform
