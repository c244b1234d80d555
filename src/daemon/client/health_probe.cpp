#include "daemon/client/health_probe.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "http/client.h"
#include "platform/tcp_listeners.h"

namespace tessarin::daemon::client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kListenState = "0A";

std::optional<std::string> read_table(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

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

bool port_listener_owned_by(std::uint16_t port, std::uint32_t uid) {
  if (auto owners = platform::tcp_listener_uids(port)) {
    return !owners->empty() && std::all_of(owners->begin(), owners->end(), [uid](std::uint32_t o) { return o == uid; });
  }
  std::size_t seen = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto table = read_table(path);
    // A system without IPv6 has no tcp6 table; without tcp nothing is known.
    if (!table) {
      if (std::string_view(path) == "/proc/net/tcp") return false;
      continue;
    }
    for (std::uint32_t owner : listener_uids(*table, port)) {
      if (owner != uid) return false;
      ++seen;
    }
  }
  return seen > 0;
}

asio::awaitable<std::optional<DaemonHealth>> probe_daemon_health(std::uint16_t port, ProbeLimits limits) {
  if (!port_listener_owned_by(port, static_cast<std::uint32_t>(::geteuid()))) co_return std::nullopt;
  auto client = http::Client::create(co_await asio::this_coro::executor,
                                     http::ClientSettings{limits.connect_timeout, limits.total_timeout});
  http::ClientRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/health", port);
  auto answer = co_await client->send(std::move(request));
  if (!answer) co_return std::nullopt;
  co_return parse_daemon_health(answer->body);
}

}  // namespace tessarin::daemon::client
