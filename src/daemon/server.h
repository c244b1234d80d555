// The `tessarin daemon` process from its first step to its last: the bind
// host check, the token, the listener on a free loopback port, the runtime
// files (token, port, pid; owner-only), the server task, and the shutdown
// on SIGINT or SIGTERM (stop accepting, drain for at most 5 s, remove the
// files while they still name this daemon, return success).
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "daemon/state.h"

namespace tessarin::daemon {

// TESSARIN_DAEMON_BIND trimmed (unset or not UTF-8: "127.0.0.1"). Blank:
// "TESSARIN_DAEMON_BIND must not be empty". A host that is not loopback
// needs TESSARIN_DAEMON_ALLOW_NON_LOOPBACK ("1", "on", "yes", "true", any
// case, trimmed) and is then bound after a warning; else it is refused.
// Every client dials 127.0.0.1, so a host it would not reach there is
// refused too ("refusing daemon bind '{}': ..."): 127.0.0.1, localhost
// (bound as 127.0.0.1), 0.0.0.0 and, on a dual-stack host, :: are served.
Result<std::string> resolve_bind_host();

// Whether a daemon bound to `host` answers a client dialling 127.0.0.1;
// `dual_stack` tells whether an IPv6 wildcard also takes IPv4.
bool clients_reach_bind_host(std::string_view host, bool dual_stack);

// "localhost" (any case), 127.0.0.0/8 or ::1, brackets stripped; no lookup.
bool is_loopback_host(std::string_view host);

// TESSARIN_DAEMON_AUTH_TOKEN trimmed, else 32 bytes from the kernel as 64
// lower-case hex digits. Never logged.
Result<std::string> resolve_daemon_auth_token();

// The version and this executable's path, read once at start-up (a binary
// replaced later would read " (deleted)").
BuildIdentity current_build_identity();

// Runs the daemon until a shutdown signal; start-up failures are errors
// (the entry prints "Error: {}" and exits 1).
boost::asio::awaitable<Result<void>> run_daemon();

}  // namespace tessarin::daemon
