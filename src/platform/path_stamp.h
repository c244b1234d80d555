// What tells one state of a file or folder from the next, as stat sees it
// through links: its modification time, size and inode number. Invariant:
// a missing or unreadable path has the all-zero stamp (size -1), which no
// existing one has, so its coming or going reads as a change.
#pragma once

#include <cstdint>
#include <string>

namespace tessarin::platform {

struct PathStamp {
  std::int64_t mtime_ns = 0;
  std::int64_t size = -1;
  std::uint64_t inode = 0;
  bool operator==(const PathStamp&) const = default;
};

PathStamp path_stamp(const std::string& path);

}  // namespace tessarin::platform
