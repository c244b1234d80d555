/*
 * Collects the owners of a port's listeners over a single netlink socket. tcp_listener_uids runs
 * dump_listeners once for IPv4 and once for IPv6, both appending to the same vector, and gives
 * each dump its own sequence number to tell the replies apart. If either dump fails, what was
 * gathered so far is dropped, so a caller does not get a partial list as a full one.
 */
#include "platform/tcp_listeners.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace tessarin::platform {

namespace {

// Closes the netlink socket on each way out of tcp_listener_uids; a negative value, from a failed
// open, is left alone.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Unsupported is kept apart from Failed because the caller accepts it for IPv6 but not for IPv4.
enum class Dump { Done, Unsupported, Failed };

// One dump of `family`'s listeners, the owners of those on `port` appended.
Dump dump_listeners(int nl, std::uint8_t family, std::uint16_t port, std::uint32_t seq,
                    std::vector<std::uint32_t>& uids) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = seq;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // A mask with one bit for each state, so only listeners are dumped.
  message.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message))
    return Dump::Failed;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(nl, buffer, sizeof buffer, 0);
    // A dump that stops before NLMSG_DONE is a failure, even if some owners were already appended.
    if (got <= 0) return Dump::Failed;
    auto left = static_cast<unsigned>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return Dump::Done;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Dump::Failed;
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // Netlink carries errors as negative errno values. These two are read as the family being
        // absent, and others as a failed dump.
        return e->error == -ENOENT || e->error == -EAFNOSUPPORT ? Dump::Unsupported : Dump::Failed;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The port is filtered here, as the request names none. A uid is appended once for each
      // matching socket, so it can appear more than once.
      if (m->idiag_state == TCP_LISTEN && ntohs(m->id.idiag_sport) == port) uids.push_back(m->idiag_uid);
    }
  }
}

}  // namespace

std::optional<std::vector<std::uint32_t>> tcp_listener_uids(std::uint16_t port) {
  Fd nl{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return std::nullopt;
  // The kernel answers at once; the bound only guards against a stuck one.
  timeval limit{1, 0};
  ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<std::uint32_t> uids;
  if (dump_listeners(nl.fd, AF_INET, port, 1, uids) != Dump::Done) return std::nullopt;
  if (dump_listeners(nl.fd, AF_INET6, port, 2, uids) == Dump::Failed) return std::nullopt;
  return uids;
}

}  // namespace tessarin::platform
