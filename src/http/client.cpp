/*
 * Sends one HTTP request at a time over a loopback connection and reads the answer, as a
 * coroutine. A send checks the address and token, takes a kept connection or opens a new one,
 * writes the request, then reads the head and the body. The connection goes back to the idle list
 * only after a complete answer that allows reuse; every other way out destroys it. The idle list
 * is the state that concurrent sends share, and the mutex guards it; a connection in use belongs
 * to its send alone.
 */
#include "http/client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

namespace tessarin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Awaited operations return their error code instead of throwing, so each step of a send can name
// its own failure stage.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";
// Tool answers are capped by their token budgets long before this.
constexpr std::uint64_t kResponseBodyLimit = 512ull << 20;

bhttp::verb verb_of(Method m) {
  switch (m) {
    case Method::get: return bhttp::verb::get;
    case Method::head: return bhttp::verb::head;
    case Method::post: return bhttp::verb::post;
    case Method::put: return bhttp::verb::put;
    case Method::del: return bhttp::verb::delete_;
    case Method::patch: return bhttp::verb::patch;
    case Method::options: return bhttp::verb::options;
    case Method::other: break;
  }
  return bhttp::verb::unknown;
}

std::string describe(const error_code& ec) {
  // This is the code with which the stream's own timer ends an operation that has run past its
  // expiry.
  if (ec == beast::error::timeout) return "operation timed out";
  return ec.message();
}

}  // namespace

struct Client::Connection {
  explicit Connection(const asio::any_io_executor& ex) : stream(ex) {}
  beast::tcp_stream stream;
  // Kept with the connection because a read may take in more than the parser has used: reading the
  // head can already bring in part of the body.
  beast::flat_buffer buffer;
  std::uint16_t port = 0;
  std::chrono::steady_clock::time_point idle_since{};
};

std::optional<std::pair<std::uint16_t, std::string>> split_loopback_url(std::string_view url) {
  if (!url.starts_with(kLoopbackPrefix)) return std::nullopt;
  url.remove_prefix(kLoopbackPrefix.size());
  std::size_t digits = 0;
  while (digits < url.size() && url[digits] >= '0' && url[digits] <= '9') ++digits;
  // The cap of five digits keeps the sum below at 99999 or less, so it cannot overflow before the
  // range test.
  if (digits == 0 || digits > 5) return std::nullopt;
  unsigned port = 0;
  for (std::size_t i = 0; i < digits; ++i) port = port * 10 + static_cast<unsigned>(url[i] - '0');
  if (port > 65535) return std::nullopt;
  std::string_view target = url.substr(digits);
  if (!target.empty() && target.front() != '/') return std::nullopt;
  return std::make_pair(static_cast<std::uint16_t>(port), target.empty() ? std::string("/") : std::string(target));
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Compared as unsigned so that bytes from 0x80 up pass even where char is signed. CR and LF
    // are refused; they could end the field and begin another.
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// The constructor is private, so make_shared cannot reach it. The client must be owned by a
// shared_ptr, because send() calls shared_from_this().
std::shared_ptr<Client> Client::create(asio::any_io_executor ex, ClientSettings settings) {
  return std::shared_ptr<Client>(new Client(std::move(ex), settings));
}

Client::Client(asio::any_io_executor ex, ClientSettings settings) : ex_(std::move(ex)), settings_(settings) {}

// Defined here because the header only declares Connection, and destroying the idle list needs the
// complete type.
Client::~Client() = default;

std::size_t Client::idle_connections() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

namespace {

// Whether the server is still there to read a request on this kept
// connection: a server that closed it (a daemon killed or stopped) left an
// end of stream or a reset, and one that sent something unasked is out of
// step. A request written there would count as sent with no answer.
bool still_open(Client::Connection& c) {
  char byte = 0;
  const int fd = c.stream.socket().native_handle();
  // Peeking leaves any byte in the queue. Only "nothing to read yet" or an interrupted call counts
  // as open: 0 is the end of the stream, a positive count is unasked data, and other errors mean a
  // broken socket.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  // Nothing is left to say on it: a reset rather than a close, so that the
  // far end's half of a killed server holds no port in TIME_WAIT.
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  // The option only prepares the reset, which goes out when take_idle drops the connection and its
  // socket closes.
  return false;
}

}  // namespace

std::unique_ptr<Client::Connection> Client::take_idle(std::uint16_t port) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // Connections to every port are tested, not just the one wanted, so dead ones do not pile up.
  // The check does not wait, so the lock is held only briefly.
  std::erase_if(idle_, [&](const std::unique_ptr<Connection>& c) {
    return now - c->idle_since > kIdleReuseLimit || !still_open(*c);
  });
  // give_back appends, so searching from the end finds the most recently used connection first.
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if ((*it)->port != port) continue;
    auto conn = std::move(*it);
    // A reverse iterator's base() lies one past its element, hence the step before converting. The
    // slot erased is already empty, its pointer having been moved out.
    idle_.erase(std::next(it).base());
    return conn;
  }
  return nullptr;
}

void Client::give_back(std::unique_ptr<Connection> conn) {
  conn->idle_since = std::chrono::steady_clock::now();
  // The finished request's deadline must not carry over into the idle time.
  conn->stream.expires_never();
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(conn));
}

asio::awaitable<Result<ClientResponse, ClientError>> Client::send(ClientRequest request) {
  using Failure = ClientError;
  // Keeps the client alive across the suspensions below, even if the caller lets go of it
  // meanwhile.
  auto self = shared_from_this();
  auto where = split_loopback_url(request.url);
  if (!where) co_return Failure{Failure::Stage::send, "only http://127.0.0.1 addresses are served"};
  const auto [port, target] = *where;
  std::string bearer;
  if (request.bearer_token) {
    bearer = "Bearer " + *request.bearer_token;
    if (!is_valid_header_value(bearer)) co_return Failure{Failure::Stage::send, "failed to parse header value"};
  }
  const auto start = std::chrono::steady_clock::now();
  // Fixed before connecting, so connecting uses up part of it: with 60 s in total, a connect of 4
  // s leaves 56 s.
  const auto deadline = start + settings_.total_timeout;

  std::unique_ptr<Connection> conn = take_idle(port);
  if (!conn) {
    conn = std::make_unique<Connection>(ex_);
    conn->port = port;
    // The smaller bound applies, or a total timeout shorter than the connect timeout would be
    // overrun here.
    conn->stream.expires_after(std::min<std::chrono::steady_clock::duration>(settings_.connect_timeout,
                                                                            settings_.total_timeout));
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    auto [ec] = co_await conn->stream.async_connect(endpoint, kTuple);
    if (ec) co_return Failure{Failure::Stage::send, fmt::format("error trying to connect: {}", describe(ec))};
    // Kept connections skip this check, having passed it when they were opened.
    if (settings_.verify_peer && !settings_.verify_peer(conn->stream.socket().native_handle()))
      co_return Failure{Failure::Stage::send, kPeerRefused};
    error_code ignored;
    conn->stream.socket().set_option(tcp::no_delay(true), ignored);
  }
  // Replaces the connect limit of a new connection, and gives a kept one, which came back without
  // any expiry, its bound.
  conn->stream.expires_at(deadline);

  bhttp::request<bhttp::string_body> req{verb_of(request.method), target, 11};
  req.set(bhttp::field::host, fmt::format("127.0.0.1:{}", port));
  req.keep_alive(true);
  if (request.bearer_token) req.set(bhttp::field::authorization, bearer);
  if (request.content_type) req.set(bhttp::field::content_type, *request.content_type);
  if (request.body) {
    req.body() = std::move(*request.body);
    req.prepare_payload();
  } else if (request.method == Method::post || request.method == Method::put || request.method == Method::patch) {
    // States an empty body outright for methods that normally carry one, so the server need not
    // guess whether one follows.
    req.content_length(0);
  }
  // A failure here leaves `sent` false, as the request did not go out whole; the failures after it
  // set `sent` to true.
  if (auto [ec, n] = co_await bhttp::async_write(conn->stream, req, kTuple); ec) {
    co_return Failure{Failure::Stage::send, fmt::format("error sending request: {}", describe(ec))};
  }

  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kResponseBodyLimit);
  // An answer to HEAD may state a Content-Length with no body behind it; without this the parser
  // would wait for those bytes.
  if (request.method == Method::head) parser.skip(true);
  if (auto [ec, n] = co_await bhttp::async_read_header(conn->stream, conn->buffer, parser, kTuple); ec) {
    co_return Failure{Failure::Stage::send, fmt::format("error reading response: {}", describe(ec)), 0, true};
  }
  const unsigned status = parser.get().result_int();
  if (status >= 400 && status <= 599) {
    co_return Failure{Failure::Stage::status,
                      fmt::format("HTTP status {} for url (http://127.0.0.1:{}{})", status, port, target), status,
                      true};
  }
  if (auto [ec, n] = co_await bhttp::async_read(conn->stream, conn->buffer, parser, kTuple); ec) {
    co_return Failure{Failure::Stage::body, fmt::format("error decoding response body: {}", describe(ec)), status,
                      true};
  }
  ClientResponse response{status, std::move(parser.get().body())};
  // Bytes left unread would be taken for the start of the next answer, so the message must be
  // complete as well as keep-alive.
  if (parser.get().keep_alive() && parser.is_done()) give_back(std::move(conn));
  co_return response;
}

}  // namespace tessarin::http
