// Whether the daemon named by the per-user port file runs and may serve
// this executable. Reads, asks and judges; never starts, stops or deletes
// anything (a corrupt port file is only warned about).
#pragma once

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

// A compatible daemon as its port file and /health named it; the pid is
// kept so that no one asks /health again just to learn it.
struct RecordedDaemon {
  std::uint16_t port = 0;
  std::optional<std::uint32_t> pid;
};

// The recorded compatible daemon, none, or "reading daemon port file" over
// an error other than a missing or corrupt file.
boost::asio::awaitable<Result<std::optional<RecordedDaemon>>> read_recorded_daemon(const BuildIdentity& identity);

}  // namespace tessarin::daemon::client
