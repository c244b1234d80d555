/*
 * Turns one stat call into a comparable value; any failure, whatever its errno, gives the default
 * stamp.
 */
#include "platform/path_stamp.h"

#include <sys/stat.h>

namespace tessarin::platform {

PathStamp path_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace tessarin::platform
