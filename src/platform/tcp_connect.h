// A TCP endpoint given as a literal address, and a connect bounded by a
// deadline. The callers (the sidecar's liveness probe, the registry probe
// before libcurl is loaded, the hook's client) must never resolve a name or
// wait on the kernel's own connect time-out, so both stay this small.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessarin::platform {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// `host` read as a literal IPv4 or IPv6 address (no brackets) with `port`;
// nullopt for a name, an embedded NUL or anything else.
std::optional<SocketAddress> literal_socket_address(std::string_view host, std::uint16_t port);

// Connects the non-blocking socket `fd` to `address`, waiting until
// `deadline` at most: 0 once connected, else the error (ETIMEDOUT when the
// deadline passed first).
int connect_before(int fd, const sockaddr* address, socklen_t length, std::chrono::steady_clock::time_point deadline);

}  // namespace tessarin::platform
