#include "daemon/client/health_probe.h"

#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "http/client.h"
#include "platform/tcp_peer_owner.h"

namespace tessarin::daemon::client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kListenState = "0A";

}  // namespace

std::vector<std::uint32_t> listener_uids(std::string_view table, std::uint16_t port) {
  std::vector<std::uint32_t> uids;
  const std::string port_hex = fmt::format(":{:04X}", port);
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != kListenState || !local.ends_with(port_hex)) continue;
    try {
      uids.push_back(static_cast<std::uint32_t>(std::stoul(uid)));
    } catch (...) {
      uids.push_back(static_cast<std::uint32_t>(-1));
    }
  }
  return uids;
}

asio::awaitable<std::optional<DaemonHealth>> probe_daemon_health(std::uint16_t port, ProbeLimits limits) {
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
