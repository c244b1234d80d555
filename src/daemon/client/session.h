// The record of a daemon-backed session: where the daemon listens, which
// session and project it holds, the token it presents and the root it
// reconnects with, over one shared HTTP client (5 s to connect, 60 s a
// request). Copies share the client. Heartbeat and close go through it.
//
// Every connection the client opens is checked before its first byte: the
// socket that accepted it must be this user's (the token and the calls go
// to no one else's listener that took a dead daemon's port). A heartbeat
// that fails marks the record stale, and the next call reconnects.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "daemon/client/wire.h"
#include "http/client.h"
#include "platform/tcp_peer_owner.h"

namespace tessarin::daemon::client {

inline constexpr http::ClientSettings kDaemonClientSettings{std::chrono::seconds(5), std::chrono::seconds(60),
                                                            &platform::connected_peer_is_own};

struct DaemonSession {
  std::string base_url;  // "http://127.0.0.1:{port}"
  std::string project_id;
  std::string session_id;
  std::string project_name;
  std::optional<std::string> auth_token;
  std::optional<std::filesystem::path> project_root;
  std::shared_ptr<http::Client> client;
  std::optional<std::uint32_t> daemon_pid;  // as /health named it when found
  // Set by a failed heartbeat; shared by the copies like the client.
  std::shared_ptr<std::atomic<bool>> stale = std::make_shared<std::atomic<bool>>(false);
};

// A record around a new client with the daemon client settings; no root.
DaemonSession build_daemon_http_client(boost::asio::any_io_executor ex, std::string base_url,
                                       std::string project_id, std::string session_id, std::string project_name,
                                       std::optional<std::string> auth_token);

// The request with the session's bearer token, when it has one.
http::ClientRequest apply_daemon_auth(http::ClientRequest request, const std::optional<std::string>& token);

// POST {base}/v1/sessions/{id}/heartbeat: "sending daemon heartbeat",
// "daemon heartbeat status", "daemon heartbeat body".
boost::asio::awaitable<Result<HeartbeatResponse>> send_daemon_heartbeat(const DaemonSession& session);

// DELETE {base}/v1/sessions/{id}: "closing daemon session", "daemon close
// status", "daemon close body".
boost::asio::awaitable<Result<CloseSessionResponse>> close_daemon_session(const DaemonSession& session);

inline constexpr std::chrono::seconds kHeartbeatPeriod{15};

// Beats forever: a pause of `period`, then one beat to the session that
// `current` names at that moment (the latest after a reconnect). A beat
// that fails, or that the daemon answers as an unknown session, marks that
// record stale. Never returns; cancel it to stop.
boost::asio::awaitable<void> run_heartbeat_task(std::function<std::optional<DaemonSession>()> current,
                                                std::chrono::steady_clock::duration period = kHeartbeatPeriod);

// The text after the last ":" of a base address as a port.
std::optional<std::uint16_t> port_of_base_url(std::string_view base_url);

}  // namespace tessarin::daemon::client
