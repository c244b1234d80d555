// Where the local sidecar listens: the host from TESSARIN_SIDECAR_BIND
// (literal addresses only, no name lookup) held to the loopback range
// unless the opt-in variable allows another, and the listening socket made
// on it with a port the system picks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/platform.h"

namespace tessarin::sidecar {

inline constexpr const char* kBindVariable = "TESSARIN_SIDECAR_BIND";
inline constexpr const char* kAllowNonLoopbackVariable = "TESSARIN_SIDECAR_ALLOW_NON_LOOPBACK";

// The variable's value unchanged when set and UTF-8, else "127.0.0.1".
std::string sidecar_bind_host();

struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool loopback = false;  // 127.0.0.0/8 or ::1
};

// An IPv4 literal, or an IPv6 literal in square brackets, as "{host}:0"
// reads; anything else fails "invalid socket address syntax".
Result<ListenAddress> parse_listen_host(std::string_view host);

// "1", "on", "yes" or "true", blanks around it ignored, any letter case.
bool env_opt_in(const char* name);

// Parses the host and applies the loopback rule: a non-loopback literal
// fails "refusing non-loopback sidecar bind '{host}'; set {variable}=1 to
// allow it explicitly" unless the opt-in is set, which logs a warning.
Result<ListenAddress> resolve_listen_address(std::string_view host);

// A TCP listener on the address: close-on-exec, address reuse on,
// non-blocking, port 0, backlog 1024. The system's error on failure.
Result<platform::UniqueFd> open_listener(const ListenAddress& address);

// The bound port of a listening socket.
Result<std::uint16_t> listener_port(int fd);

}  // namespace tessarin::sidecar
