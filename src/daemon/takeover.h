// A daemon whose runtime files another daemon has taken over (a second
// install, or a start that could not use this one) can no longer be found
// by any new client: it keeps serving the sessions it has, and once none
// is left it ends itself (by SIGTERM to its own process, so the usual
// shutdown runs and leaves the new daemon's files alone).
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "daemon/state.h"

namespace tessarin::daemon {

// Checks every `interval` whether the port and pid files still name `port`
// and `pid`; never returns until it has asked the process to end.
boost::asio::awaitable<void> end_when_taken_over(SharedDaemonState state, std::uint16_t port, std::uint32_t pid,
                                                 std::chrono::steady_clock::duration interval = std::chrono::seconds(2));

}  // namespace tessarin::daemon
