/*
 * Raises the process's soft limit on open descriptors to its hard limit, and reports the soft
 * limit in force.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

namespace tessarin::platform {

void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  // Going up to the hard limit needs no privilege; going past it would.
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);  // advice: the old limit stays on failure
}

std::uint64_t descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  // Unlimited becomes the largest value, so callers can compare it as a plain number.
  if (lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return lim.rlim_cur;
}

}  // namespace tessarin::platform
