#include "http/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "http/local_origin.h"
#include "runtime/runtime.h"
#include "observability/log.h"
#include "platform/descriptor_limit.h"
#include "platform/platform.h"
#include "platform/tcp_peer_owner.h"

namespace tessarin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kLingerDrainCap = 16u << 20;
constexpr std::size_t kFirstReadSize = 16u << 10;
constexpr std::size_t kReadChunk = 64u << 10;
constexpr int kAcceptBurst = 256;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether the request names a transfer coding besides one "chunked" (in
// any of its Transfer-Encoding fields): its body would be read undecoded.
template <typename Msg>
bool has_other_coding(const Msg& msg) {
  std::size_t chunked = 0;
  bool other = false;
  for (const auto& f : msg) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    std::string_view list = f.value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      if (iequals(item, "chunked")) {
        ++chunked;
      } else {
        other = true;
      }
    }
  }
  return other || chunked > 1;
}

bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

}  // namespace

struct Server::Connection {
  Connection(tcp::socket s, Server* server) : stream(std::move(s)), owner(server) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::uint64_t id = 0;
  // The server outlives its connections (each coroutine holds it).
  Server* owner;
  // What this connection holds for requests, as last told to the server's
  // count; written on the connection's strand, read by the accept strand.
  std::atomic<std::size_t> held{0};
  // Tells the server what the connection now holds; growth while reading
  // past the read budget sheds the oldest other reader.
  void hold(std::size_t bytes) {
    const std::size_t before = held.exchange(bytes);
    if (bytes <= before) {
      owner->held_ -= before - bytes;
      return;
    }
    const std::size_t total = (owner->held_ += bytes - before);
    if (reading && total > owner->limits_.read_budget) owner->shed_reading(id);
  }
  // Touched on the connection's strand only. Idle: waiting for a next
  // request; reading: a request's head or body is still arriving. Both owe
  // no answer, so stop() closes them at once.
  // Atomic: the accept strand reads them to pick the oldest idle one when
  // the connection cap is reached.
  std::atomic<bool> idle{false};
  std::atomic<bool> reading{false};
  std::atomic<bool> evicted{false};
  // The request whose handler runs (0: none), whether a watch for the peer
  // closing is armed for it, and whether the peer left during it.
  std::uint64_t handling = 0;
  bool watching = false;
  bool peer_gone = false;
  // Bound to the connection's coroutine: emitted when the peer leaves while
  // a handler runs, it cancels whatever the handler awaits.
  asio::cancellation_signal cancel;
};

namespace {

using Conn = Server::Connection;

// Reads the first bytes of a next request into the buffer: true once some
// arrived, false after `d` idle, on end of stream or an error, or when the
// socket is closed under it (stop()). The stream's own deadline bounds it,
// so no timer or parallel group is made per request.
asio::awaitable<bool> read_first_bytes(Conn& c, std::chrono::milliseconds d) {
  c.stream.expires_after(d);
  auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(kFirstReadSize), kTuple);
  c.stream.expires_never();
  if (ec) co_return false;
  c.buffer.commit(n);
  co_return n > 0;
}

// Watches, while request `seq`'s handler runs, for the peer closing or
// resetting its side; never while it is there (pipelined bytes mean it is).
// On a close it cancels the handler through the connection's signal.
void watch_peer_close(const std::shared_ptr<Conn>& conn, std::uint64_t seq) {
  Conn& c = *conn;
  if (c.handling != seq || c.buffer.size() != 0) return;
  c.watching = true;
  c.stream.socket().async_wait(tcp::socket::wait_read, [conn, seq](error_code ec) {
    Conn& c = *conn;
    if (c.handling != seq) return;
    c.watching = false;
    if (ec) return;
    char byte = 0;
    const ssize_t n = ::recv(c.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      watch_peer_close(conn, seq);
      return;
    }
    if (n > 0) return;
    c.peer_gone = true;
    c.cancel.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<Reply> call_handler(const Route* route, Request req, const std::string* log_target) {
  std::string failure;
  try {
    co_return co_await route->handler(std::move(req));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!failure.empty()) log::error(*log_target, "request handler failed", {{"error", failure}});
  co_return Reply::status_only(500);
}

// Runs the handler in the connection's own coroutine. The watch is armed
// through the strand, so it runs only once the handler has suspended: a
// handler that answers at once costs no wait and no cancellation.
asio::awaitable<Reply> handle_watching_peer(const std::shared_ptr<Conn>& conn, std::uint64_t seq, const Route* route,
                                            Request req, const std::string* log_target) {
  Conn& c = *conn;
  c.handling = seq;
  asio::post(c.stream.get_executor(), [conn, seq] { watch_peer_close(conn, seq); });
  Reply reply = co_await call_handler(route, std::move(req), log_target);
  c.handling = 0;
  if (c.watching) {
    c.watching = false;
    error_code ec;
    c.stream.socket().cancel(ec);
  }
  co_return reply;
}

template <typename Res>
void fill_head(Res& res, const Reply& reply, bool keep_alive) {
  res.result(reply.status);
  if (!reply.content_type.empty()) res.set(bhttp::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  res.content_length(reply.body.size());
}

// Writes what the socket takes at once (the socket is non-blocking for
// these writes), then the rest (if any) with the write deadline: a small
// answer goes out without an operation or a timer.
template <typename Res>
asio::awaitable<bool> send_response(Conn& c, Res& res, std::chrono::milliseconds timeout) {
  bhttp::serializer<false, typename Res::body_type, typename Res::fields_type> sr(res);
  auto& socket = c.stream.socket();
  error_code ec;
  while (!ec && !sr.is_done()) bhttp::write_some(socket, sr, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    c.stream.expires_after(timeout);
    std::tie(ec, std::ignore) = co_await bhttp::async_write(c.stream, sr, kTuple);
    c.stream.expires_never();
  }
  co_return !ec;
}

// True when the whole answer went out.
asio::awaitable<bool> write_reply(Conn& c, const Reply& reply, bool head, unsigned version, bool keep_alive,
                                  std::chrono::milliseconds timeout) {
  if (head) {
    bhttp::response<bhttp::empty_body> res;
    res.version(version);
    fill_head(res, reply, keep_alive);
    co_return co_await send_response(c, res, timeout);
  }
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  fill_head(res, reply, keep_alive);
  res.body() = reply.body;
  co_return co_await send_response(c, res, timeout);
}

// The request's buffered head and body, told to the server's count.
void hold_request(Conn& c, const bhttp::request_parser<bhttp::string_body>& parser) {
  c.hold(c.buffer.capacity() + parser.get().body().capacity());
}

// Runs the parser over what the buffer holds, without I/O: no error once
// the head (or, with `whole`, the message) is complete, need_more when
// bytes are missing, else the parse error (body_limit included). A field
// (trailers too) longer than the fields container holds makes beast throw
// length_error: that is a head too large, answered 431 like one.
error_code parse_buffered(Conn& c, bhttp::request_parser<bhttp::string_body>& parser, bool whole) {
  error_code ec;
  try {
    while (whole ? !parser.is_done() : !parser.is_header_done()) {
      if (c.buffer.size() == 0) return bhttp::error::need_more;
      const std::size_t used = parser.put(c.buffer.data(), ec);
      c.buffer.consume(used);
      if (ec) return ec;
      if (used == 0) return bhttp::error::need_more;
    }
  } catch (const std::length_error&) {
    return bhttp::error::header_limit;
  }
  return {};
}

// Reads until the head (or, with `whole`, the message) is complete, within
// `timeout`. The parser runs here, in the connection's own coroutine, never
// inside a read operation's completion: whatever it throws stays this
// connection's failure instead of unwinding its serving loop.
asio::awaitable<error_code> read_parsed(Conn& c, bhttp::request_parser<bhttp::string_body>& parser, bool whole,
                                        std::chrono::milliseconds timeout) {
  error_code ec = parse_buffered(c, parser, whole);
  hold_request(c, parser);
  if (ec != bhttp::error::need_more) co_return ec;
  c.stream.expires_after(timeout);
  for (;;) {
    auto [rec, n] = co_await c.stream.async_read_some(c.buffer.prepare(kReadChunk), kTuple);
    if (rec == asio::error::eof) {
      ec = {};
      parser.put_eof(ec);
      if (!ec) ec = bhttp::error::partial_message;
      break;
    }
    if (rec) {
      ec = rec;
      break;
    }
    c.buffer.commit(n);
    ec = parse_buffered(c, parser, whole);
    hold_request(c, parser);
    if (ec != bhttp::error::need_more) break;
  }
  c.stream.expires_never();
  co_return ec;
}

// The write side shut, then whatever the peer still sends drained for a
// moment, so that it reads the answer rather than a reset.
asio::awaitable<void> linger_close(Conn& c, std::chrono::milliseconds linger) {
  error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.stream.expires_after(linger);
  std::array<char, 16384> sink;
  std::size_t total = 0;
  while (total < kLingerDrainCap) {
    auto [rec, n] = co_await c.stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    total += n;
  }
  c.stream.socket().close(ec);
}

void close_now(Conn& c) {
  error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.stream.socket().close(ec);
}

}  // namespace

Result<tcp::acceptor> open_listener(const asio::any_io_executor& ex, const tcp::endpoint& endpoint, int backlog,
                                    bool reuse_address) {
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(platform::errno_text(errno));
  tcp::acceptor acceptor(ex);
  error_code ec;
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error(ec.message());
  }
  if (reuse_address) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (ec) return Error(ec.message());
  return acceptor;
}

std::shared_ptr<Server> Server::create(asio::any_io_executor ex, tcp::acceptor listener,
                                       std::shared_ptr<const Router> router, std::string log_target,
                                       ServerLimits limits, ConnectionPlacement placement) {
  return std::shared_ptr<Server>(new Server(std::move(ex), std::move(listener), std::move(router),
                                            std::move(log_target), limits, std::move(placement)));
}

Server::Server(asio::any_io_executor ex, tcp::acceptor listener, std::shared_ptr<const Router> router,
               std::string log_target, ServerLimits limits, ConnectionPlacement placement)
    : strand_(asio::make_strand(ex)),
      listener_(std::move(listener)),
      router_(std::move(router)),
      log_target_(std::move(log_target)),
      limits_(limits),
      placement_(std::move(placement)),
      drained_(strand_),
      grace_(strand_) {
  error_code ec;
  port_ = listener_.local_endpoint(ec).port();
}

Server::~Server() = default;

asio::any_io_executor Server::connection_executor() {
  if (placement_) return placement_();
  return asio::make_strand(listener_.get_executor());
}

asio::awaitable<void> Server::serve() {
  co_await runtime::run_on_strand(strand_, accept_loop(shared_from_this()));
}

asio::awaitable<void> Server::accept_loop(std::shared_ptr<Server> self) {
  const int listen_fd = self->listener_.native_handle();
  error_code pec;
  const tcp protocol = self->listener_.local_endpoint(pec).protocol();
  self->listener_.non_blocking(true, pec);  // the burst's accept4 below must never wait
  while (!self->stopping_) {
    auto [ec, first] = co_await self->listener_.async_accept(self->connection_executor(), kTuple);
    if (self->stopping_) break;
    if (ec) {
      if (!self->listener_.is_open()) break;
      self->accept_failed(ec);
      // Out of descriptors: an idle connection gives one back.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) self->evict_oldest_idle();
      asio::steady_timer pause(self->strand_, std::chrono::milliseconds(10));
      co_await pause.async_wait(kTuple);
      continue;
    }
    ::fcntl(first.native_handle(), F_SETFD, FD_CLOEXEC);
    self->start_connection(std::move(first));
    // A burst of clients waits in the backlog: take them all now rather than
    // one wake-up (and one trip through the scheduler) each.
    for (int taken = 0; taken < kAcceptBurst && !self->stopping_; ++taken) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;  // EAGAIN: the backlog is empty; anything else the next wait reports
      tcp::socket next(self->connection_executor());
      error_code aec;
      next.assign(protocol, fd, aec);
      if (aec) {
        ::close(fd);
        break;
      }
      self->start_connection(std::move(next));
    }
  }
  while (!self->connections_.empty()) {
    self->drained_.expires_at(asio::steady_timer::time_point::max());
    co_await self->drained_.async_wait(kTuple);
  }
}

std::size_t Server::connection_cap() const {
  if (limits_.max_connections != 0) return limits_.max_connections;
  // Half the descriptors: the index, the watcher, git and the answers keep
  // the rest. Read per accept, so a limit changed from outside counts.
  return std::clamp<std::uint64_t>(platform::descriptor_limit() / 2, 64, 4096);
}

bool Server::evict_oldest_idle() {
  for (auto& [id, weak] : connections_) {
    auto conn = weak.lock();
    if (!conn || !(conn->idle || conn->reading) || conn->evicted.exchange(true)) continue;
    asio::post(conn->stream.get_executor(), [conn] {
      if (conn->idle || conn->reading) {
        close_now(*conn);
      } else {
        conn->evicted = false;  // a request came meanwhile: it is served
      }
    });
    return true;
  }
  return false;
}

void Server::shed_reading(std::uint64_t grown) {
  asio::post(strand_, [self = shared_from_this(), grown] {
    // Readers already being closed still count until they end: only what
    // is left past the budget after them sheds another.
    std::size_t leaving = 0;
    std::shared_ptr<Connection> chosen;
    for (auto& [id, weak] : self->connections_) {
      auto conn = weak.lock();
      if (!conn || !conn->reading) continue;
      if (conn->evicted) {
        leaving += conn->held;
      } else if (!chosen && id != grown && conn->held > kFirstReadSize) {
        chosen = std::move(conn);
      }
    }
    if (!chosen || self->held_ <= self->limits_.read_budget + leaving || chosen->evicted.exchange(true)) return;
    log::debug(self->log_target_, "closed the oldest connection still sending a request: requests held too much",
               {{"held_bytes", static_cast<std::uint64_t>(self->held_)}});
    asio::post(chosen->stream.get_executor(), [conn = chosen] {
      if (conn->reading) {
        close_now(*conn);
      } else {
        conn->evicted = false;  // its request was read meanwhile: it is served
      }
    });
  });
}

bool Server::peer_admitted(int fd) const {
  if (!limits_.credential_checked) return platform::connected_peer_is_own(fd);
  const std::optional<std::uint32_t> uid = platform::connected_peer_uid(fd);
  return !uid || *uid == 0 || *uid == static_cast<std::uint32_t>(::geteuid());
}

void Server::start_connection(tcp::socket socket) {
  error_code opt;
  if (limits_.own_user_only && !peer_admitted(socket.native_handle())) {
    log::debug(log_target_, "closed a connection from another user's process");
    socket.close(opt);
    return;
  }
  // At the cap the oldest connection that owes no answer makes room; with
  // none such the newcomer is closed, and the ones being served go on.
  if (connections_.size() >= connection_cap() && !evict_oldest_idle()) {
    socket.close(opt);
    return;
  }
  socket.set_option(tcp::no_delay(true), opt);
  auto conn = std::make_shared<Connection>(std::move(socket), this);
  conn->id = next_id_++;
  connections_[conn->id] = conn;
  auto conn_ex = conn->stream.get_executor();
  // The completion holds the connection, and with it the signal: the
  // coroutine's last steps (a hop back through its executor, when it never
  // waited) still read the cancellation state kept in the signal after the
  // connection's own frame has let it go.
  asio::co_spawn(conn_ex, run_connection(shared_from_this(), conn),
                 asio::bind_cancellation_slot(conn->cancel.slot(), [conn](std::exception_ptr) {}));
}

void Server::accept_failed(const error_code& ec) {
  ++accept_failures_;
  const auto now = std::chrono::steady_clock::now();
  if (last_accept_log_ != std::chrono::steady_clock::time_point{} && now - last_accept_log_ < std::chrono::seconds(1))
    return;
  log::warn(log_target_, "accept failed", {{"error", ec.message()}, {"count", accept_failures_}});
  accept_failures_ = 0;
  last_accept_log_ = now;
}

void Server::stop() {
  stopping_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    error_code ec;
    self->listener_.close(ec);
    for (auto& [id, weak] : self->connections_) {
      auto conn = weak.lock();
      if (!conn) continue;
      asio::post(conn->stream.get_executor(), [conn] {
        if (conn->idle || conn->reading) close_now(*conn);
      });
    }
    if (self->connections_.empty()) {
      self->drained_.cancel();
      return;
    }
    // Answers in progress get a grace; then their handlers are cancelled
    // and their connections dropped, so that stopping is bounded.
    self->grace_.expires_after(self->limits_.stop_grace);
    self->grace_.async_wait([self](error_code ec) {
      if (ec) return;
      for (auto& [id, weak] : self->connections_) {
        auto conn = weak.lock();
        if (!conn) continue;
        asio::post(conn->stream.get_executor(), [conn] {
          conn->peer_gone = true;
          conn->cancel.emit(asio::cancellation_type::terminal);
          close_now(*conn);
        });
      }
    });
  });
}

void Server::connection_ended(std::uint64_t id) {
  asio::post(strand_, [self = shared_from_this(), id] {
    self->connections_.erase(id);
    if (self->stopping_ && self->connections_.empty()) {
      self->drained_.cancel();
      self->grace_.cancel();
    }
  });
}

asio::awaitable<void> Server::run_connection(std::shared_ptr<Server> self, std::shared_ptr<Connection> conn) {
  (void)self;  // keeps the server alive while the connection runs
  Conn& c = *conn;
  std::uint64_t seq = 0;
  // For the synchronous first write of each answer; asynchronous operations
  // are unaffected. Set once: each call is an ioctl.
  error_code nbec;
  c.stream.socket().non_blocking(true, nbec);
  try {
    for (;;) {
      if (c.buffer.size() == 0) {
        c.idle = true;
        if (stopping_) break;
        const bool arrived = co_await read_first_bytes(c, limits_.idle_timeout);
        c.idle = false;
        if (!arrived) break;
      }

      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits_.head_limit));
      parser.body_limit(boost::none);  // judged below, once the route is known
      parser.eager(false);
      c.reading = true;
      const error_code hec = co_await read_parsed(c, parser, false, limits_.head_timeout);
      if (hec) {
        if (hec == bhttp::error::header_limit || (is_parse_error(hec) && hec != bhttp::error::end_of_stream &&
                                                  hec != bhttp::error::partial_message)) {
          const int status = hec == bhttp::error::header_limit            ? 431
                             : hec == bhttp::error::bad_transfer_encoding ? 501
                                                                          : 400;
          const Reply refusal = Reply::status_only(status);
          if (co_await write_reply(c, refusal, false, 11, false, limits_.write_timeout))
            co_await linger_close(c, limits_.linger);
        }
        break;
      }

      auto& msg = parser.get();
      Request req;
      req.method = method_from_name(msg.method_string());
      req.target = std::string(msg.target());
      const auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      req.version = msg.version();
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      bool keep_alive = msg.keep_alive();
      bool body_unread = !parser.is_done();

      Match m = router_->match(req.method, req.path);
      std::optional<Reply> reply;
      if (limits_.local_clients_only) {
        if (auto status = foreign_request_status(req, port_)) reply = Reply::status_only(*status);
      }
      // A body framed by a coding we do not decode is refused before the
      // route looks at the request; its framing is unknown, so what follows
      // it is no next request.
      if (!reply && has_other_coding(msg)) {
        reply = Reply::status_only(501);
        body_unread = true;
      }
      if (!reply) reply = std::move(m.refusal);
      const bool head = m.head || req.method == Method::head;
      if (!reply && m.route->body == BodyMode::json) {
        const std::string* ct = req.header("content-type");
        if (!ct || !is_json_content_type(*ct)) reply = unsupported_media_type();
      }
      if (!reply && body_unread) {
        const auto declared = parser.content_length();
        if (declared && *declared > limits_.body_limit) {
          reply = body_too_large();
        } else {
          const auto expect = msg[bhttp::field::expect];
          if (req.version >= 11 && iequals(expect, "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            c.stream.expires_after(limits_.write_timeout);
            auto [wec, wn] = co_await asio::async_write(c.stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
            if (wec) break;
          }
          parser.body_limit(limits_.body_limit);
          parser.eager(true);
          // A body that came with its head is parsed at once; only a missing
          // part is waited for.
          const error_code bec = co_await read_parsed(c, parser, true, limits_.head_timeout);
          if (bec == bhttp::error::body_limit) {
            reply = body_too_large();
          } else if (bec == bhttp::error::header_limit) {
            reply = Reply::status_only(431);  // a trailer field past the limit
          } else if (bec && is_parse_error(bec) && bec != bhttp::error::end_of_stream &&
                     bec != bhttp::error::partial_message) {
            reply = body_unreadable(bec.message());
          } else if (bec) {
            break;  // the peer went away mid-body
          } else {
            body_unread = false;
          }
        }
      }
      c.reading = false;
      if (!reply) {
        if (m.route->body == BodyMode::json) req.body = std::move(msg.body());
        req.params = std::move(m.params);
        if (m.head) req.method = Method::get;
        req.head = head;
        Reply answered = co_await handle_watching_peer(conn, ++seq, m.route, std::move(req), &log_target_);
        if (c.peer_gone) break;  // the peer left: the handler was cancelled
        reply = std::move(answered);
      }

      if (body_unread) keep_alive = false;
      if (stopping_) keep_alive = false;
      const unsigned version = msg.version() == 10 ? 10 : 11;
      if (!co_await write_reply(c, *reply, head, version, keep_alive, limits_.write_timeout)) break;
      if (!keep_alive) {
        if (body_unread) co_await linger_close(c, limits_.linger);
        break;
      }
      // A large request's buffer goes back; the next is read into a new one.
      if (c.buffer.capacity() > kFirstReadSize) c.buffer.shrink_to_fit();
      c.hold(c.buffer.capacity());
    }
  } catch (const std::exception& e) {
    log::warn(log_target_, "connection ended by a failure", {{"error", e.what()}});
  } catch (...) {
    log::warn(log_target_, "connection ended by a failure", {{"error", "unknown failure"}});
  }
  close_now(c);
  c.hold(0);
  connection_ended(c.id);
}

}  // namespace tessarin::http
