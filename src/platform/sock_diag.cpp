/*
 * Builds one sock_diag query and sends it: tcp_diag_request fills the fixed parts, the caller
 * narrows the request, and send_sock_diag opens a new netlink socket for it, so no reply to an
 * earlier query can be waiting there and a constant sequence number is enough.
 */
#include "platform/sock_diag.h"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace tessarin::platform {

SockDiagRequest tcp_diag_request(int family, std::uint16_t flags) {
  SockDiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  return message;
}

std::optional<UniqueFd> send_sock_diag(const SockDiagRequest& message) {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.ok()) return std::nullopt;
  timeval limit{1, 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The zero nl_pid addresses the kernel itself, not another netlink socket.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message))
    return std::nullopt;
  return nl;
}

}  // namespace tessarin::platform
