// Who owns the far end of a connected loopback TCP socket. The server's
// side of a connection is cloned from the listener that accepted it and
// keeps that listener's owner, so asking for exactly this connection's four
// addresses judges the very process that will read what is sent, wherever
// else the port number is bound and whoever bound it a moment before.
//
// The kernel is asked through sock_diag for that one socket; /proc/net/tcp
// and tcp6 are read only when it cannot be. Half-open and closing
// mini-sockets report no owner and are never taken for one.
#pragma once

#include <cstdint>
#include <optional>

namespace tessarin::platform {

// The uid owning the peer socket of the connected socket `fd`; nullopt
// when it cannot be known (the peer is gone or not local, or neither
// source can be read).
std::optional<std::uint32_t> connected_peer_uid(int fd);

// Whether that owner is this process's effective uid. Unknown is foreign.
bool connected_peer_is_own(int fd);

}  // namespace tessarin::platform
