// The owner of a connection's far end: a listener of this user's, over IPv4
// and IPv6, is ours whether or not it has accepted yet; one of another
// user (root only, uid 65534) is not.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/tcp_peer_owner.h"

namespace tessarin::platform {
namespace {

// Both tests connect a client over loopback and ask who owns the other end. listen_on binds port 0
// and hands back the port the kernel chose, which connect_to then dials; each returns -1 on
// failure. The first test keeps both ends in one process and asks before and after accept4. The
// second needs root: it forks a child that becomes another user and listens, and learns the
// child's port through a pipe.
sockaddr_storage loopback(int family, std::uint16_t port, socklen_t& len) {
  sockaddr_storage a{};
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  }
  return a;
}

// A listener on the loopback address of `family`; its port.
int listen_on(int family, std::uint16_t& port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  sockaddr_storage a = loopback(family, 0, len);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0) return -1;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return fd;
}

int connect_to(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  sockaddr_storage a = loopback(family, port, len);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return -1;
  return fd;
}

TEST(TcpPeerOwner, AListenerOfOursIsOursBeforeAndAfterItAccepts) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    std::uint16_t port = 0;
    const int listener = listen_on(family, port);
    if (listener < 0 && family == AF_INET6) continue;  // a host without IPv6
    ASSERT_GE(listener, 0);
    const int client = connect_to(family, port);
    ASSERT_GE(client, 0);
    // The kernel completes the handshake from the listen backlog, so the client is already
    // connected although no descriptor for the served end exists until accept4 below.
    EXPECT_EQ(connected_peer_uid(client), static_cast<std::uint32_t>(::geteuid()));
    const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(served, 0);
    EXPECT_TRUE(connected_peer_is_own(client));
    ::close(served);
    ::close(listener);
    ::close(client);
  }
  // A socket that is not connected has no peer.
  const int lone = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connected_peer_uid(lone), std::nullopt);
  ::close(lone);
}

TEST(TcpPeerOwner, AnotherUsersListenerIsNotOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "another uid needs root";
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The order matters: groups and gid go first, because once setresuid has given up root the
    // process may no longer change them. Failures leave through _exit, so the forked copy never
    // runs on into the rest of the test program.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(1);
    std::uint16_t port = 0;
    if (listen_on(AF_INET, port) < 0) ::_exit(1);
    // The port is sent only after listen has succeeded, so the parent cannot connect too early.
    if (::write(pipefd[1], &port, sizeof port) != sizeof port) ::_exit(1);
    // Staying alive keeps the listener open until the parent kills the child.
    for (;;) ::pause();
  }
  ::close(pipefd[1]);
  std::uint16_t port = 0;
  // The parent has closed its own write end, so if the child exits before sending a port, this
  // read returns 0 and the assertion fails instead of blocking for good.
  ASSERT_EQ(::read(pipefd[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(pipefd[0]);
  const int client = connect_to(AF_INET, port);
  // EXPECT rather than ASSERT, since a fatal failure would return before the kill and waitpid
  // below and leave the child paused.
  EXPECT_GE(client, 0);
  EXPECT_EQ(connected_peer_uid(client), 65534u);
  EXPECT_FALSE(connected_peer_is_own(client));
  ::close(client);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace tessarin::platform
