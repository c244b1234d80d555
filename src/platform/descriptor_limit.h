// The process's limit on open descriptors. Servers size their connection
// caps from it, so that idle connections can never take the descriptors
// the index, the watcher and the answers need.
#pragma once

#include <cstdint>

namespace tessarin::platform {

// Raises the soft limit to the hard one (the common soft limit of 1,024 is
// far below what the kernel allows). Call once at start.
void raise_descriptor_limit();

// The soft limit now in force; 1,024 when it cannot be read.
std::uint64_t descriptor_limit();

}  // namespace tessarin::platform
