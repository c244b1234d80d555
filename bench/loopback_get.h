// Kept-alive loopback HTTP connections for the benchmarks that drive a
// server from outside: one request at a time, each answer read by its
// Content-Length, a 10 s limit on every wait; and the listening side for
// the benches' own stand-in servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace tessarin::bench {

// A listening socket on 127.0.0.1 at a port the system picks, written to
// `port`.
inline int listen_loopback(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a kept-alive connection; the answer's status or 0, the
// whole answer (head and body) in `buf`.
inline int round_trip(int fd, const std::string& req, std::string& buf) {
  std::size_t off = 0;
  while (off < req.size()) {
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return 0;
    off += static_cast<std::size_t>(n);
  }
  buf.clear();
  char tmp[4096];
  std::size_t head_end = std::string::npos;
  std::size_t want = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = buf.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const auto cl = buf.find("content-length: ");
      const auto cl2 = cl == std::string::npos ? buf.find("Content-Length: ") : cl;
      want = head_end + 4 + std::strtoull(buf.c_str() + cl2 + 16, nullptr, 10);
    }
    if (buf.size() >= want) return std::atoi(buf.c_str() + 9);
  }
}

// The body of the answer that round_trip left in `buf`.
inline std::string answer_body(const std::string& buf) {
  const auto at = buf.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : buf.substr(at + 4);
}

// A GET-only client on one kept-alive connection; each target goes behind
// `prefix`, and a bearer token, when given, rides along.
class LoopbackGet {
 public:
  explicit LoopbackGet(std::uint16_t port, std::string prefix = {}, const std::string& token = {})
      : fd_(connect_loopback(port)),
        prefix_(std::move(prefix)),
        headers_(token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n") {}
  LoopbackGet(const LoopbackGet&) = delete;
  LoopbackGet& operator=(const LoopbackGet&) = delete;
  ~LoopbackGet() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The status, 0 on failure.
  int get(const std::string& target, std::string* body = nullptr) {
    if (fd_ < 0) return 0;
    const int status =
        round_trip(fd_, "GET " + prefix_ + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers_ + "\r\n", buf_);
    if (body != nullptr) *body = answer_body(buf_);
    return status;
  }

 private:
  int fd_ = -1;
  std::string prefix_;
  std::string headers_;
  std::string buf_;
};

}  // namespace tessarin::bench
