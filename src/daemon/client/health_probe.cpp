/*
 * Makes one health request over a short-lived client and hands the body to parse_daemon_health; a
 * failed exchange and an unreadable body look the same to the caller.
 */
#include "daemon/client/health_probe.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "http/client.h"
#include "platform/tcp_peer_owner.h"

namespace tessarin::daemon::client {

namespace asio = boost::asio;

asio::awaitable<std::optional<DaemonHealth>> probe_daemon_health(std::uint16_t port, ProbeLimits limits) {
  // Built per call, since the time limits belong to the client and differ between calls.
  auto client = http::Client::create(
      co_await asio::this_coro::executor,
      http::ClientSettings{limits.connect_timeout, limits.total_timeout, &platform::connected_peer_is_own});
  http::ClientRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/health", port);
  auto answer = co_await client->send(std::move(request));
  if (!answer) co_return std::nullopt;
  co_return parse_daemon_health(answer->body);
}

}  // namespace tessarin::daemon::client
