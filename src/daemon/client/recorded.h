// Whether the daemon named by the per-user port file runs and may serve
// this executable. Reads, asks and judges; never starts, stops or deletes
// anything (a corrupt port file is only warned about).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "daemon/client/health_probe.h"
#include "daemon/state.h"

namespace tessarin::daemon::client {

// Same version byte for byte; then either path "unknown", or the two paths
// equal once "\" is "/" and both are lower-cased.
bool daemon_is_compatible(const DaemonHealth& health, const BuildIdentity& identity);

// What a client may use: a compatible daemon, or, once this executable's
// file was replaced in place (a reinstall), a daemon started from the
// install's path whatever its version: the build there is the install's
// now, and the sessions of the old one move over to it.
bool daemon_is_usable(const DaemonHealth& health, const BuildIdentity& identity, bool executable_replaced);

// The probe's bounds within one deadline for the whole discovery: 5 s to
// connect and 10 s in all at most, less when less is left.
ProbeLimits limits_before(std::chrono::steady_clock::time_point deadline);

// A compatible daemon as its port file and /health named it; the pid is
// kept so that no one asks /health again just to learn it.
struct RecordedDaemon {
  std::uint16_t port = 0;
  std::optional<std::uint32_t> pid;
};

// The recorded usable daemon, none, or "reading daemon port file" over an
// error other than a missing or corrupt file. The health probe ends by
// `deadline`; one already past finds none without asking.
boost::asio::awaitable<Result<std::optional<RecordedDaemon>>> read_recorded_daemon(
    const BuildIdentity& identity,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace tessarin::daemon::client
