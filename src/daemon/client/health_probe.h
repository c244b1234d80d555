// Asking whatever listens on a recorded port for the daemon's health: one
// GET /health on 127.0.0.1 without a token, on a client of its own (5 s to
// connect, 10 s in all), read as a DaemonHealth. Every failure is an absent
// answer, never logged.
//
// The connection is judged before the request goes out: the socket that
// accepted it must be this user's (platform/tcp_peer_owner.h), so another
// local user who took a dead daemon's port cannot answer in its name.
// Listeners of the same port number on other addresses are not looked at.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "daemon/client/health.h"

namespace tessarin::daemon::client {

struct ProbeLimits {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{10000};
};

boost::asio::awaitable<std::optional<DaemonHealth>> probe_daemon_health(std::uint16_t port, ProbeLimits limits = {});

}  // namespace tessarin::daemon::client
