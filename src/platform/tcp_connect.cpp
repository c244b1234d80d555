/*
 * Parses an address with inet_pton, which never asks a resolver, and completes a non-blocking
 * connect by polling until the deadline.
 */
#include "platform/tcp_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace tessarin::platform {

std::optional<SocketAddress> literal_socket_address(std::string_view host, std::uint16_t port) {
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string h(host);
  SocketAddress out;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage); ::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    return out;
  }
  out.storage = {};
  if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage); ::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

int connect_before(int fd, const sockaddr* address, socklen_t length, std::chrono::steady_clock::time_point deadline) {
  if (::connect(fd, address, length) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  while (true) {
    // Rounded up, so 0.3 ms left polls for 1 ms and is not taken for a deadline already passed. An
    // interrupted poll comes back here for a fresh remainder.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return errno;
    if (rc == 0) return ETIMEDOUT;
    // Writable only means that the attempt has ended; SO_ERROR tells how, with 0 for connected.
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return errno;
    return err;
  }
}

}  // namespace tessarin::platform
