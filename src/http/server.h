// The HTTP/1.1 server under the sidecar and the daemon: one coroutine per
// connection, its requests answered in order, keep-alive by default. Every
// answer carries Content-Length (never chunked). A connection runs on the
// executor the placement gives it (a loop of one thread, say), or else on a
// strand of its own over the listener's executor.
//
// Per connection:
//   - idle (no byte of a next request) for 60 s: closed; a request head
//     (request line and fields) must arrive whole within 30 s of its first
//     byte and take at most 1 MiB (hooks put prompts in queries), and no
//     one field (chunked trailers too) may pass what beast's fields hold
//     (64 KiB), else 431; a head that does not parse is 400; both close
//     after the answer. The parser runs in the connection's coroutine only,
//     so nothing it throws reaches the serving loop.
//   - bodies are read whole up to the body cap (body.h), declared or
//     chunked; a transfer coding besides one "chunked" is 501 (the body
//     would be read undecoded); "Expect: 100-continue" is answered just
//     before the read.
//     Refusals that leave a body unread (404, 405, 413, 415) close with a
//     lingering close: the write side is shut, what the peer still sends is
//     drained briefly, so that the peer reads the answer and no reset.
//   - `Connection: close`, or HTTP/1.0 without keep-alive: the socket is
//     shut once the answer is written (clients read to end of stream).
//   - while a handler runs, the connection watches for the peer closing its
//     side (end of stream or reset, no pipelined bytes pending); it then
//     cancels the handler through its cancellation slot and drops the
//     connection unanswered. Blocking jobs the handler started run on.
//     A client that half-closes after sending therefore gets no answer.
//   - a handler that throws answers 500, empty, and the error is logged.
//
// Connections are capped (ServerLimits::max_connections), the oldest idle
// one closed first; with own_user_only another user's are closed at once; an accept failure is logged at most once a second.
// What connections hold for requests still arriving (buffered heads and
// bodies) is bounded over all of them (ServerLimits::read_budget): past it
// the oldest such connection holding more than a first read is closed
// unanswered. A connection gives back what a large request took once it
// has answered, so idle ones hold at most a first read's buffer.
//
// stop(): accept no more, close idle connections and those still reading
// a request at once, let requests in progress answer (then their
// connections close) for up to `stop_grace`, then cancel their handlers
// and drop them; serve() completes when the last connection has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/error.h"
#include "http/body.h"
#include "http/router.h"

namespace tessarin::http {

struct ServerLimits {
  std::size_t head_limit = 1u << 20;
  std::size_t body_limit = kBodyLimit;
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds linger = std::chrono::seconds(1);
  std::chrono::milliseconds stop_grace = std::chrono::seconds(3);
  // Requests from a web page (a foreign Host, Origin or cross-site fetch,
  // local_origin.h) are refused before anything else, empty.
  bool local_clients_only = false;
  // A connection from another user's process (platform/tcp_peer_owner.h)
  // is closed unanswered: for a server whose routes check no credential,
  // the port is reachable by every user of the machine.
  bool own_user_only = false;
  // With own_user_only, for a server whose routes check a credential
  // themselves: root's processes are served too (root reads every
  // credential file anyway), and so is a peer whose owner cannot be told,
  // as when no descriptor is left to ask the kernel with.
  bool credential_checked = false;
  // Open connections at most; 0: half the descriptor limit, 64 to 4,096.
  // A newcomer past it closes the oldest connection owing no answer (idle
  // or still sending its request), or is itself closed when all are busy.
  std::size_t max_connections = 0;
  // Bytes all connections may hold at once for requests still arriving.
  // Heads (up to head_limit) and bodies (up to body_limit) are read before
  // any handler, and so any credential check, runs: without a bound over
  // all connections, every local process could make the server hold
  // gigabytes with stalled requests.
  std::size_t read_budget = 128u << 20;
};

// A listening TCP socket made close-on-exec, optionally with SO_REUSEADDR,
// bound to `endpoint` and listening with `backlog`; the system's error text
// on failure.
Result<boost::asio::ip::tcp::acceptor> open_listener(const boost::asio::any_io_executor& ex,
                                                     const boost::asio::ip::tcp::endpoint& endpoint, int backlog,
                                                     bool reuse_address);

// The executor for each new connection; it must run the connection's
// handlers one at a time (a strand, or a loop that one thread runs).
using ConnectionPlacement = std::function<boost::asio::any_io_executor()>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // `log_target` names the module in the server's own log events.
  static std::shared_ptr<Server> create(boost::asio::any_io_executor ex, boost::asio::ip::tcp::acceptor listener,
                                        std::shared_ptr<const Router> router, std::string log_target,
                                        ServerLimits limits = {}, ConnectionPlacement placement = {});
  ~Server();

  // Accepts and serves until stop(), then waits for every connection.
  boost::asio::awaitable<void> serve();
  // Any thread, any number of times.
  void stop();
  std::uint16_t port() const { return port_; }
  // Bytes the open connections hold for requests (buffers and bodies being
  // read); any thread.
  std::size_t held_bytes() const { return held_; }

  struct Connection;

 private:
  Server(boost::asio::any_io_executor ex, boost::asio::ip::tcp::acceptor listener,
         std::shared_ptr<const Router> router, std::string log_target, ServerLimits limits,
         ConnectionPlacement placement);
  boost::asio::any_io_executor connection_executor();
  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<Server> self);
  // On the strand: registers and starts one accepted connection.
  void start_connection(boost::asio::ip::tcp::socket socket);
  // Whether the peer of the connected socket `fd` may be served under own_user_only.
  bool peer_admitted(int fd) const;
  boost::asio::awaitable<void> run_connection(std::shared_ptr<Server> self, std::shared_ptr<Connection> conn);
  void connection_ended(std::uint64_t id);
  // On the strand.
  std::size_t connection_cap() const;
  bool evict_oldest_idle();
  // Any thread: past the read budget, closes the oldest connection still
  // reading a request that holds more than a first read, `grown` excepted.
  void shed_reading(std::uint64_t grown);
  // Logs at most once a second, with the failures counted since.
  void accept_failed(const boost::system::error_code& ec);

  boost::asio::strand<boost::asio::any_io_executor> strand_;  // guards the members below it
  boost::asio::ip::tcp::acceptor listener_;
  std::shared_ptr<const Router> router_;
  std::string log_target_;
  ServerLimits limits_;
  ConnectionPlacement placement_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;
  std::uint64_t next_id_ = 1;
  boost::asio::steady_timer drained_;
  boost::asio::steady_timer grace_;
  std::atomic<std::size_t> held_{0};
  std::uint64_t accept_failures_ = 0;
  std::chrono::steady_clock::time_point last_accept_log_{};
};

}  // namespace tessarin::http
