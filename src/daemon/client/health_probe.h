// Asking whatever listens on a recorded port for the daemon's health: one
// GET /health on 127.0.0.1 without a token, on a client of its own (5 s to
// connect, 10 s in all), read as a DaemonHealth. Every failure is an absent
// answer, never logged.
//
// Before connecting, the port's listening sockets must all belong to this
// user: another local user could otherwise take a dead daemon's port and
// answer in its name. The kernel is asked through sock_diag; /proc/net/tcp
// and tcp6 are read only when it cannot be.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/client/health.h"

namespace tessarin::daemon::client {

struct ProbeLimits {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{10000};
};

// The uids of the LISTEN entries for `port` in one /proc/net/tcp{,6} text.
std::vector<std::uint32_t> listener_uids(std::string_view proc_net_tcp, std::uint16_t port);

// Whether every listener on `port` (there must be one) belongs to `uid`.
// Tables that cannot be read count as a foreign listener.
bool port_listener_owned_by(std::uint16_t port, std::uint32_t uid);

boost::asio::awaitable<std::optional<DaemonHealth>> probe_daemon_health(std::uint16_t port, ProbeLimits limits = {});

}  // namespace tessarin::daemon::client
