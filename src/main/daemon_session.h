// The daemon-backed session mode: a thin front of the shared daemon. It
// publishes the sidecar discovery files for the daemon's session while the
// session is on the working folder's project (index_folder may move it to
// another, and back), beats
// every 15 s, serves MCP with a server whose tool calls go to the daemon
// first, and closes the daemon session when serving ends. The heartbeat
// and the close address the session the slot holds at that moment (after a
// reconnect the start-up id may be another client's on a new daemon).
#pragma once

#include <chrono>
#include <filesystem>

#include "common/error.h"
#include "daemon/client/session.h"
#include "runtime/runtime.h"

namespace tessarin::main {

struct DaemonBackedOptions {
  std::chrono::steady_clock::duration heartbeat_period = daemon::client::kHeartbeatPeriod;
};

// `root`: the project the daemon is asked to open. Finding or starting the
// daemon and the open run beside serving; when no daemon can be had
// ("daemon-backed startup failed, falling back to local mode: {}"), the
// session becomes a local one (LocalWork) on the same server.
Result<void> run_daemon_backed_session(runtime::Runtime& rt, const std::filesystem::path& root,
                                       DaemonBackedOptions options = {});

}  // namespace tessarin::main
