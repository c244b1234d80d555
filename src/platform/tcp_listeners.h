// Who owns the TCP sockets listening on a local port, asked of the kernel
// through sock_diag with the LISTEN state alone: the kernel walks only its
// listening table, where reading /proc/net/tcp walks every connection of the
// namespace and costs milliseconds on a busy host.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tessarin::platform {

// The uids of the IPv4 and IPv6 listeners on `port`, empty when none;
// nullopt when the kernel could not be asked (no netlink, a refused or
// broken IPv4 dump). A host without IPv6 just has no IPv6 listeners.
std::optional<std::vector<std::uint32_t>> tcp_listener_uids(std::uint16_t port);

}  // namespace tessarin::platform
