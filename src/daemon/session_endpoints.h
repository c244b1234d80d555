// Heartbeat and close of a daemon session, and the sweep that closes the
// sessions of clients that are gone. A heartbeat takes only the shared
// sessions lock; a close takes the projects write lock first and removes
// the project, its watcher stopped, with its last session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/reply.h"
#include "daemon/registry.h"

namespace tessarin::daemon {

struct HeartbeatResponse {
  std::string session_id;
  bool known_session = false;
};

struct CloseSessionResponse {
  std::string session_id;
  std::string project_id;  // "orphan" when no project listed the session
  std::uint64_t remaining_sessions = 0;
  bool project_removed = false;
};

// Refreshes the session's last-seen time when it is registered.
HeartbeatResponse heartbeat_session_in_registry(const DaemonState& registry, const std::string& session_id);
// None when no record held the id; a project that listed it loses it all the same.
std::optional<CloseSessionResponse> close_session_in_registry(DaemonState& registry, const std::string& session_id);

nlohmann::ordered_json heartbeat_response_json(const HeartbeatResponse& response);
nlohmann::ordered_json close_session_response_json(const CloseSessionResponse& response);

// The bodies after the token check: 200 with JSON, or 404 status-only.
http::Reply heartbeat_reply(const DaemonState& registry, const std::string& session_id);
http::Reply close_session_reply(DaemonState& registry, const std::string& session_id);

// Closes, as DELETE does, every session whose recorded pid no longer runs
// (gone or a zombie). Sessions without a pid, or with pid 0, stay. Returns
// how many were closed.
std::size_t close_sessions_of_dead_clients(DaemonState& registry);
inline constexpr std::chrono::seconds kDeadClientSweepInterval{15};
// Runs the sweep every `interval` until cancelled.
boost::asio::awaitable<void> dead_client_sweeper(SharedDaemonState registry,
                                                 std::chrono::steady_clock::duration interval =
                                                     kDeadClientSweepInterval);

}  // namespace tessarin::daemon
