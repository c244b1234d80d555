// A small HTTP/1.1 client for the daemon's loopback API. It speaks only to
// "http://127.0.0.1:{port}": no name lookup, no proxy, no redirects. Each
// client keeps the connections its finished requests left open (TCP_NODELAY,
// kept alive) and hands them to later requests; idle ones older than
// kIdleReuseLimit are dropped, well before the server's own idle close, so a
// request never goes out on a connection the server is closing; so are ones
// the server has already closed (it was killed or stopped) or sent
// something unasked on, checked without waiting as they are taken.
//
// Bounds: connecting may take `connect_timeout`; the whole request, from the
// start of connecting until the body has been read, `total_timeout`. A
// cancelled request (a caller's deadline) drops its connection.
//
// A request is never sent twice; with `verify_peer`, none goes out on a
// connection the check refused. The bearer token is carried as it is and
// never appears in a message or a log line; one holding a control character
// fails before anything goes out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "http/router.h"

namespace tessarin::http {

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{60000};
  // Asked of each new connection (its socket) before anything goes out on
  // it; false drops the connection and fails the request unsent.
  bool (*verify_peer)(int fd) = nullptr;
};

inline constexpr std::chrono::seconds kIdleReuseLimit{20};

// The message of a request refused by `verify_peer`.
inline constexpr const char* kPeerRefused = "the process listening there is not this user's";

struct ClientRequest {
  Method method = Method::get;
  std::string url;  // "http://127.0.0.1:{port}{path}"
  std::optional<std::string> content_type;
  std::optional<std::string> body;
  std::optional<std::string> bearer_token;  // sent as "Authorization: Bearer {}"
};

struct ClientResponse {
  unsigned status = 0;
  std::string body;
};

// Where a request failed: before or while sending and receiving the
// response head (send), at a status of 400 to 599 (status; its body is not
// read and the connection is dropped), or while reading the body (body).
// `sent` tells whether the whole request went out.
struct ClientError {
  enum class Stage : std::uint8_t { send, status, body };
  Stage stage = Stage::send;
  std::string message;
  unsigned status = 0;
  bool sent = false;
};

// "http://127.0.0.1:{port}" read off a URL, with what follows it (the
// target, "/" when empty); none for any other scheme or host.
std::optional<std::pair<std::uint16_t, std::string>> split_loopback_url(std::string_view url);

// Whether `value` may stand in a header field (no control character but tab).
bool is_valid_header_value(std::string_view value);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> create(boost::asio::any_io_executor ex, ClientSettings settings = {});
  ~Client();

  boost::asio::awaitable<Result<ClientResponse, ClientError>> send(ClientRequest request);

  const ClientSettings& settings() const { return settings_; }
  // Connections waiting for reuse (tests).
  std::size_t idle_connections() const;

  struct Connection;

 private:
  Client(boost::asio::any_io_executor ex, ClientSettings settings);
  std::unique_ptr<Connection> take_idle(std::uint16_t port);
  void give_back(std::unique_ptr<Connection> conn);

  boost::asio::any_io_executor ex_;
  ClientSettings settings_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace tessarin::http
