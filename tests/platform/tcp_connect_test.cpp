// Literal endpoints and the bounded connect: names, brackets and embedded
// NULs are not literals; a listener connects, a closed port is refused, and
// a socket that cannot connect gives its own error back.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/tcp_connect.h"

namespace tessarin::platform {
namespace {

TEST(LiteralSocketAddress, OnlyLiteralAddressesAreRead) {
  struct Row {
    std::string host;
    int family;  // 0: not a literal
  };
  const Row rows[] = {
      {"127.0.0.1", AF_INET},     {"::1", AF_INET6},          {"fe80::1", AF_INET6}, {"localhost", 0},
      {"[::1]", 0},               {"127.0.0.1:80", 0},        {"", 0},               {"256.0.0.1", 0},
      {std::string("127.0.0.1\0x", 11), 0},
  };
  for (const auto& r : rows) {
    const auto a = literal_socket_address(r.host, 8080);
    ASSERT_EQ(a.has_value(), r.family != 0) << r.host;
    if (!a) continue;
    EXPECT_EQ(a->storage.ss_family, r.family) << r.host;
    const std::uint16_t port = r.family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&a->storage)->sin_port
                                                   : reinterpret_cast<const sockaddr_in6*>(&a->storage)->sin6_port;
    EXPECT_EQ(ntohs(port), 8080) << r.host;
    EXPECT_EQ(a->length, r.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) << r.host;
  }
}

int nonblocking_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

TEST(ConnectBefore, ConnectsOrGivesTheSocketsError) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  const auto port = ntohs(bound.sin_port);
  const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(5);

  const auto open = literal_socket_address("127.0.0.1", port);
  ASSERT_TRUE(open);
  int fd = nonblocking_socket();
  EXPECT_EQ(connect_before(fd, open->get(), open->length, soon), 0);
  ::close(fd);

  ::close(listener);
  fd = nonblocking_socket();
  EXPECT_EQ(connect_before(fd, open->get(), open->length, soon), ECONNREFUSED);
  ::close(fd);

  // A closed socket is not a connect in progress: its error comes back as is.
  fd = nonblocking_socket();
  ::close(fd);
  EXPECT_EQ(connect_before(fd, open->get(), open->length, soon), EBADF);
}

}  // namespace
}  // namespace tessarin::platform
