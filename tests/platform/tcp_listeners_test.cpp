// Listener owners from the kernel against /proc/net/tcp{,6} as the oracle,
// on sockets this test opens: listeners on 127.0.0.1 and ::1 are found by
// port; a bound socket that does not listen, a connection's own port and a
// closed port are not listeners.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "daemon/client/health_probe.h"
#include "platform/tcp_listeners.h"

namespace tessarin::platform {
namespace {

// Each Socket binds a loopback address with port 0, so the kernel picks a free port, and reads
// that port back for the test to pass to tcp_listener_uids. from_tables answers the same question
// from the text of the proc tables, which gives the test a second source to compare with. A Socket
// whose setup fails has fd -1 and port 0, so the test looks at fd before it relies on the port. A
// listener lives until close() is called or its object goes out of scope.
struct Socket {
  int fd = -1;
  std::uint16_t port = 0;
  Socket(int family, bool listen) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      len = sizeof *v6;
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || (listen && ::listen(fd, 4) != 0)) {
      // This is the member close(), which leaves fd at -1 as the sign of failure; it also copes
      // with a socket call that itself failed.
      close();
      return;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }
  void close() {
    if (fd >= 0) ::close(fd);
    // Forgetting the descriptor makes a second call harmless: the test closes v4 by hand and the
    // destructor closes it again, when the number could already belong to another file.
    fd = -1;
  }
  ~Socket() { close(); }
};

// Uids from the IPv4 table come before those from the IPv6 one, and a table that cannot be opened
// is read as empty text.
std::vector<std::uint32_t> from_tables(std::uint16_t port) {
  std::vector<std::uint32_t> all;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    for (auto uid : daemon::client::listener_uids(text.str(), port)) all.push_back(uid);
  }
  return all;
}

TEST(TcpListeners, OwnersOfListenersMatchTheProcTablesAndNothingElseCounts) {
  const auto me = static_cast<std::uint32_t>(::geteuid());
  Socket v4(AF_INET, true);
  ASSERT_GE(v4.fd, 0);
  auto owners = tcp_listener_uids(v4.port);
  ASSERT_TRUE(owners.has_value()) << "the kernel could not be asked";
  EXPECT_EQ(*owners, std::vector<std::uint32_t>{me});
  EXPECT_EQ(*owners, from_tables(v4.port));

  Socket v6(AF_INET6, true);
  // Without IPv6 on the host the socket or its bind fails, and these checks are passed over
  // instead of failing.
  if (v6.fd >= 0) {
    EXPECT_EQ(tcp_listener_uids(v6.port), std::vector<std::uint32_t>{me});
    EXPECT_EQ(from_tables(v6.port), std::vector<std::uint32_t>{me});
  }

  // A connection to the listener: its client port is no listener.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(v4.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
  EXPECT_EQ(tcp_listener_uids(ntohs(mine.sin_port)), std::vector<std::uint32_t>{});
  ::close(client);

  Socket bound(AF_INET, false);
  ASSERT_GE(bound.fd, 0);
  EXPECT_EQ(tcp_listener_uids(bound.port), std::vector<std::uint32_t>{});
  const std::uint16_t closed = v4.port;
  v4.close();
  EXPECT_EQ(tcp_listener_uids(closed), std::vector<std::uint32_t>{});
}

}  // namespace
}  // namespace tessarin::platform
