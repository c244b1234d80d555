/*
 * Turns a configured host into a bound, listening socket. The host text is parsed into a socket
 * address that carries its own loopback flag, and that flag decides whether the opt-in variable is
 * consulted at all. The port stays zero throughout, so the real one exists only after the bind and
 * has to be read back from the socket.
 */
#include "sidecar/listen_address.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/text.h"
#include "observability/log.h"

namespace tessarin::sidecar {

namespace {

constexpr std::string_view kTarget = "tessarin::sidecar::server";

// The code arrives by value, so errno is read before formatting or closing a descriptor can change
// it.
Error os_error(int err) { return Error(fmt::format("{} (os error {})", platform::errno_text(err), err)); }

}  // namespace

std::string sidecar_bind_host() {
  if (auto v = platform::get_env(kBindVariable)) return *v;
  return "127.0.0.1";
}

Result<ListenAddress> parse_listen_host(std::string_view host) {
  ListenAddress out;
  const std::string h(host);
  // inet_pton stops at the first NUL, so without this test a valid address followed by NUL and
  // other text would pass.
  if (h.find('\0') == std::string::npos) {
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
      const std::string inner = h.substr(1, h.size() - 2);
      // For "[::1]" the inner text is "::1"; a bare "::1" matches neither branch and fails.
      if (::inet_pton(AF_INET6, inner.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        out.len = sizeof(sockaddr_in6);
        out.loopback = IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr);
        return out;
      }
    } else if (h.find(':') == std::string::npos) {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&out.addr);
      if (::inet_pton(AF_INET, h.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        out.len = sizeof(sockaddr_in);
        out.loopback = (ntohl(a4->sin_addr.s_addr) >> 24) == 127;
        return out;
      }
    }
  }
  return Error("invalid socket address syntax");
}

bool env_opt_in(const char* name) {
  auto v = platform::get_env(name);
  if (!v) return false;
  // " On " becomes "on" and counts as set; "0" or an empty value does not.
  const std::string word = text::to_lower(text::trim(*v));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

Result<ListenAddress> resolve_listen_address(std::string_view host) {
  auto address = parse_listen_host(host);
  if (!address) return address.error();
  if (address->loopback) return address;
  // Nothing on the sidecar checks a credential: off the loopback it would
  // publish the project's outlines and references to the network.
  if (!env_opt_in(kAllowNonLoopbackVariable))
    return Error(fmt::format("refusing non-loopback sidecar bind '{}'; set {}=1 to allow it explicitly", host,
                             kAllowNonLoopbackVariable));
  log::warn(kTarget, fmt::format("sidecar bound to non-loopback address '{}'; it checks no credential", host),
            {{"env", kAllowNonLoopbackVariable}});
  return address;
}

Result<platform::UniqueFd> open_listener(const ListenAddress& address) {
  platform::UniqueFd fd(::socket(address.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.ok()) return os_error(errno);
  const int one = 1;
  // Must precede the bind, which is where address reuse takes effect.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return os_error(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0) return os_error(errno);
  if (::listen(fd.get(), 1024) != 0) return os_error(errno);
  return fd;
}

Result<std::uint16_t> listener_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return os_error(errno);
  // The port is stored in network byte order in either family's structure, so the family picks the
  // cast.
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

}  // namespace tessarin::sidecar
