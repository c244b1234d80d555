// The stamp a file carries of its own identity: its inode number and birth
// time, as the writer reads them from the open file after creating it.
// Both stay through a rename; a copy, an extraction or a clone makes a new
// file, whose birth no one can set. Invariant: a file whose recorded stamp
// equals own_file_stamp of the file is one that was stamped where it lies.
// A filesystem that keeps no birth time, or a sandbox that refuses
// statx, gives zero for it.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace tessarin::platform {

// 16 bytes: the inode number, then the birth time in nanoseconds, each
// little-endian. None (errno set) when the file
// cannot be examined.
std::optional<std::string> own_file_stamp(int fd);

// Why a file of status `st` cannot be one this user's process wrote and
// left alone, whatever its stamp says: another user owns it, others may
// write it, or it has a second name. None when it may be.
std::optional<std::string_view> not_left_by_this_user(const struct stat& st);

}  // namespace tessarin::platform
