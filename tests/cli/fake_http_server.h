// A scripted HTTP peer on 127.0.0.1 for the hook's tests: it records the
// bytes of every request it receives and answers each connection as the
// script for its request target says (whole, trickled, never, reset, or
// without ever closing). Each connection has its own thread; stop() ends
// them all and closes every socket, so no test waits on a silent peer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessarin::testkit {

struct FakeReply {
  enum class Mode { Whole, Trickle, Silent, Reset, KeepOpen };
  Mode mode = Mode::Whole;
  std::string bytes;
  int delay_ms = 0;  // before answering; for Trickle, between pieces
  std::size_t piece = 1;
};

inline FakeReply reply_ok(std::string body) { return {FakeReply::Mode::Whole, "HTTP/1.1 200 OK\r\n\r\n" + body}; }
inline FakeReply reply_raw(std::string bytes) { return {FakeReply::Mode::Whole, std::move(bytes)}; }
inline FakeReply reply_silent() { return {FakeReply::Mode::Silent, {}}; }

class FakeHttpServer {
 public:
  // `script` picks the reply from the request's target ("/outline?path=x").
  explicit FakeHttpServer(std::function<FakeReply(const std::string& target)> script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe(stop_pipe_) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FakeHttpServer() { stop(); }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  void stop() {
    if (stopped_.exchange(true)) return;
    if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }

 private:
  // Waits for `fd` to be readable or for stop; false on stop.
  bool wait_readable(int fd, int timeout_ms) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int rc = ::poll(p, 2, timeout_ms);
    return rc > 0 && (p[1].revents == 0);
  }
  // Sleeps `ms`, cut short by stop; false on stop.
  bool pause(int ms) {
    pollfd p{stop_pipe_[0], POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

  void accept_loop() {
    while (true) {
      if (!wait_readable(listen_fd_, -1)) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.fetch_add(1);
      std::lock_guard<std::mutex> lock(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      if (!wait_readable(fd, 10000)) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    std::string target;
    if (auto sp = req.find(' '); sp != std::string::npos) target = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    const FakeReply reply = script_(target);
    bool go = reply.delay_ms == 0 || reply.mode == FakeReply::Mode::Trickle || pause(reply.delay_ms);
    if (go) {
      switch (reply.mode) {
        case FakeReply::Mode::Whole:
        case FakeReply::Mode::KeepOpen:
          (void)!::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
          if (reply.mode == FakeReply::Mode::KeepOpen) pause(-1);
          break;
        case FakeReply::Mode::Trickle:
          for (std::size_t i = 0; i < reply.bytes.size() && go; i += reply.piece) {
            const std::string part = reply.bytes.substr(i, reply.piece);
            (void)!::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
            go = pause(reply.delay_ms);
          }
          break;
        case FakeReply::Mode::Silent: pause(-1); break;
        case FakeReply::Mode::Reset: {
          linger l{1, 0};  // close with a reset instead of an orderly end
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          break;
        }
      }
    }
    ::close(fd);
  }

  std::function<FakeReply(const std::string&)> script_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tessarin::testkit
