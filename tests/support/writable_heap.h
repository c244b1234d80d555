// How far the memory at an address stays writable: to the end of the
// writable mapping that holds it, as the kernel lists it. A thread heap of
// glibc's is one such mapping up to the length its mprotect calls opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tessarin::test {

// 0 when no writable mapping holds `p`.
inline std::size_t writable_bytes_from(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream maps("/proc/self/maps");
  std::string range, perms, rest;
  while (maps >> range >> perms && std::getline(maps, rest)) {
    const std::size_t dash = range.find('-');
    const std::uintptr_t start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    const std::uintptr_t end = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
    if (start <= at && at < end) return perms.rfind("rw", 0) == 0 ? end - at : 0;
  }
  return 0;
}

}  // namespace tessarin::test
