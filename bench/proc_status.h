// A field of /proc/self/status in KiB (VmRSS:, VmHWM: …), 0 when absent;
// writing "5" to /proc/self/clear_refs restarts VmHWM from the current size.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tessarin::bench {

inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return 0;
}

}  // namespace tessarin::bench
