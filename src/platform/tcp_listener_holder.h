// Whether a given process holds the socket listening on a local TCP port:
// the listeners of that port (any address, IPv4 or IPv6) are read from
// /proc/net/tcp and tcp6 by their inodes, and the process's descriptors
// from /proc/<pid>/fd. A port file can be planted or outlive its writer;
// this tells the listener it names from the process the pid file names.
// Unknown (a file that cannot be read) is false.
#pragma once

#include <cstdint>

namespace tessarin::platform {

bool process_holds_listener(std::uint32_t pid, std::uint16_t port);

}  // namespace tessarin::platform
