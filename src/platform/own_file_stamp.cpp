/*
 * Packs an open file's identity into a fixed-length string; a separate check judges a stat result
 * the caller already holds.
 */
#include "platform/own_file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tessarin::platform {

std::optional<std::string> own_file_stamp(int fd) {
  std::uint64_t inode = 0, born = 0;
  struct statx stx{};
  // The mask shows which fields were filled: without a birth time born stays 0, without an inode
  // fstat is tried.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_INO) != 0) {
    inode = stx.stx_ino;
    if ((stx.stx_mask & STATX_BTIME) != 0)
      born = static_cast<std::uint64_t>(stx.stx_btime.tv_sec) * 1000000000ULL + stx.stx_btime.tv_nsec;
  } else {
    // A sandbox that refuses statx: the inode number alone.
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    inode = static_cast<std::uint64_t>(st.st_ino);
  }
  std::string out;
  // Inode 0x0102 starts 02 01, then six zero bytes, whatever the host's byte order.
  for (const std::uint64_t v : {inode, born})
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::optional<std::string_view> not_left_by_this_user(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return "it is owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "other users may write it";
  // An open file already unlinked has count 0 and is refused too.
  if (st.st_nlink != 1) return "it has other links";
  return std::nullopt;
}

}  // namespace tessarin::platform
