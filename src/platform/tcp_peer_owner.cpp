#include "platform/tcp_peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/sock_diag.h"

namespace tessarin::platform {

namespace {

// Whether the entry is a full socket with an owner: minisockets (a
// handshake not yet complete, a closed connection kept in its time-wait
// form, which runs the time-wait timer 3 whatever state it shows) report
// uid 0 whoever listened.
constexpr std::uint8_t kTimeWaitTimer = 3;
bool has_owner(std::uint8_t state, std::uint8_t timer) {
  return state != TCP_SYN_RECV && state != TCP_TIME_WAIT && timer != kTimeWaitTimer;
}

struct Ends {
  sockaddr_storage local{};
  sockaddr_storage peer{};
};

std::optional<Ends> ends_of(int fd) {
  Ends e;
  socklen_t a = sizeof e.local;
  socklen_t b = sizeof e.peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.local), &a) != 0) return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&e.peer), &b) != 0) return std::nullopt;
  if (e.local.ss_family != e.peer.ss_family) return std::nullopt;
  if (e.local.ss_family != AF_INET && e.local.ss_family != AF_INET6) return std::nullopt;
  return e;
}

enum class Asked { Found, Retry, Absent, Unsupported };

// One exact lookup of the socket whose own address is `peer` and whose
// remote is `local`: the server's side of our connection.
Asked ask_kernel(const Ends& e, std::uint32_t& uid) {
  SockDiagRequest message = tcp_diag_request(e.local.ss_family, 0);
  auto& r = message.request;
  r.idiag_states = ~0u;
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (e.local.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(e.local);
    const auto& p = reinterpret_cast<const sockaddr_in&>(e.peer);
    r.id.idiag_sport = p.sin_port;
    r.id.idiag_dport = l.sin_port;
    std::memcpy(r.id.idiag_src, &p.sin_addr, sizeof p.sin_addr);
    std::memcpy(r.id.idiag_dst, &l.sin_addr, sizeof l.sin_addr);
  } else {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(e.local);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(e.peer);
    r.id.idiag_sport = p.sin6_port;
    r.id.idiag_dport = l.sin6_port;
    std::memcpy(r.id.idiag_src, &p.sin6_addr, sizeof p.sin6_addr);
    std::memcpy(r.id.idiag_dst, &l.sin6_addr, sizeof l.sin6_addr);
  }
  std::optional<UniqueFd> nl = send_sock_diag(message);
  if (!nl) return Asked::Unsupported;
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t got = ::recv(nl->get(), buffer, sizeof buffer, 0);
  if (got <= 0) return Asked::Unsupported;
  auto left = static_cast<unsigned>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Asked::Unsupported;
      const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      return err == ENOENT ? Asked::Absent : Asked::Unsupported;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (!has_owner(m->idiag_state, m->idiag_timer)) return Asked::Retry;
    uid = m->idiag_uid;
    return Asked::Found;
  }
  return Asked::Unsupported;
}

// "0100007F:1F90" as /proc/net/tcp prints an address: each 32-bit word of
// the address as the machine holds it, then the port.
std::string proc_text(const sockaddr_storage& a) {
  std::string out;
  const unsigned char* bytes = nullptr;
  std::size_t words = 0;
  std::uint16_t port = 0;
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    bytes = reinterpret_cast<const unsigned char*>(&v4.sin_addr);
    words = 1;
    port = ntohs(v4.sin_port);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    bytes = reinterpret_cast<const unsigned char*>(&v6.sin6_addr);
    words = 4;
    port = ntohs(v6.sin6_port);
  }
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t w = 0;
    std::memcpy(&w, bytes + 4 * i, 4);
    out += fmt::format("{:08X}", w);
  }
  return out + fmt::format(":{:04X}", port);
}

Asked ask_proc(const Ends& e, std::uint32_t& uid) {
  std::ifstream in(e.local.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!in) return Asked::Unsupported;
  const std::string own = proc_text(e.peer);
  const std::string remote = proc_text(e.local);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::istringstream fields(line);
    std::string sl, l, r, state, queues, timer, retransmits, owner;
    if (!(fields >> sl >> l >> r >> state >> queues >> timer >> retransmits >> owner)) continue;
    if (l != own || r != remote) continue;
    try {
      const auto st = static_cast<std::uint8_t>(std::stoul(state, nullptr, 16));
      const auto tr = static_cast<std::uint8_t>(std::stoul(timer.substr(0, timer.find(':')), nullptr, 16));
      if (!has_owner(st, tr)) return Asked::Retry;
      uid = static_cast<std::uint32_t>(std::stoul(owner));
    } catch (...) {
      return Asked::Absent;
    }
    return Asked::Found;
  }
  return Asked::Absent;
}

}  // namespace

std::optional<std::uint32_t> connected_peer_uid(int fd) {
  const auto ends = ends_of(fd);
  if (!ends) return std::nullopt;
  // On loopback the handshake's last step is handled a moment after
  // connect returns; until then the server's side is a half-open minisocket.
  constexpr int kAttempts = 50;
  for (int i = 0; i < kAttempts; ++i) {
    std::uint32_t uid = 0;
    Asked asked = ask_kernel(*ends, uid);
    if (asked == Asked::Unsupported) asked = ask_proc(*ends, uid);
    if (asked == Asked::Found) return uid;
    if (asked != Asked::Retry) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

bool connected_peer_is_own(int fd) {
  const auto uid = connected_peer_uid(fd);
  return uid && *uid == static_cast<std::uint32_t>(::geteuid());
}

}  // namespace tessarin::platform
