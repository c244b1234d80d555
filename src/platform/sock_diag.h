// One sock_diag question to the kernel about its TCP sockets: the request
// a caller fills in, sent over a netlink socket whose replies wait at most
// a second, so an unanswered question never holds its caller.
#pragma once

#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include <cstdint>
#include <optional>

#include "platform/platform.h"

namespace tessarin::platform {

struct SockDiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// A request about the TCP sockets of `family`, with `flags` beside
// NLM_F_REQUEST; the rest of its fields zero.
SockDiagRequest tcp_diag_request(int family, std::uint16_t flags);

// The netlink socket `message` went out on, to read the replies from; none
// when the kernel cannot be asked.
std::optional<UniqueFd> send_sock_diag(const SockDiagRequest& message);

}  // namespace tessarin::platform
