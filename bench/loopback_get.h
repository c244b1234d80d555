// A kept-alive loopback HTTP connection for the benchmarks that call a
// server's GET routes: one request at a time, each answer read by its
// Content-Length, a 10 s limit on every wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tessarin::bench {

class LoopbackGet {
 public:
  explicit LoopbackGet(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    const int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  LoopbackGet(const LoopbackGet&) = delete;
  LoopbackGet& operator=(const LoopbackGet&) = delete;
  ~LoopbackGet() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The status, 0 on failure.
  int get(const std::string& target, std::string* body = nullptr) {
    if (fd_ < 0) return 0;
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
    for (;;) {
      const std::size_t head = buf_.find("\r\n\r\n");
      if (head != std::string::npos) {
        std::size_t len = 0;
        const std::size_t cl = buf_.find("ontent-Length: ");
        const std::size_t cl2 = buf_.find("ontent-length: ");
        const std::size_t at = cl < head ? cl : cl2;
        if (at < head) len = std::stoul(buf_.substr(at + 15));
        if (buf_.size() >= head + 4 + len) {
          const int status = std::stoi(buf_.substr(9, 3));
          if (body) *body = buf_.substr(head + 4, len);
          buf_.erase(0, head + 4 + len);
          return status;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return 0;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return 0;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace tessarin::bench
