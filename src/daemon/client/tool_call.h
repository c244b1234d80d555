// Tool calls to the daemon and the reconnect, and the slot's caller that
// holds the session they go to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "daemon/client/connect.h"
#include "daemon/client/session.h"
#include "tools/core/daemon_proxy.h"

namespace tessarin::daemon::client {

// POST {base}/v1/sessions/{id}/tools/{tool} with `body`: the answer text
// (invalid UTF-8 as U+FFFD), or "calling daemon tool '{}'", "daemon
// rejected tool '{}'" (the body unread), "reading daemon tool response for
// '{}'" over the cause.
boost::asio::awaitable<Result<std::string, tools::DaemonCallFailure>> call_daemon_tool(const DaemonSession& session,
                                                                                      const std::string& tool_name,
                                                                                      std::string body);

// A new session for the same root ("cannot reconnect: no project root
// stored" without one); the old record is not changed.
boost::asio::awaitable<Result<DaemonSession>> reconnect_daemon_session(const DaemonSession& session,
                                                                       ConnectOptions options = {});

// The caller of a daemon-backed session's slot. After a reconnect, and
// after index_folder moved the session to another project, `on_reconnect`
// runs with the new record (the sidecar files follow it); a replaced
// session on the same daemon (same address and pid) is closed in the
// background.
class SessionCaller : public tools::DaemonToolCaller {
 public:
  // `daemon_pid`: the pid the daemon of `session` reports, when known.
  SessionCaller(boost::asio::any_io_executor ex, DaemonSession session, std::optional<std::uint32_t> daemon_pid,
                std::function<void(const DaemonSession&)> on_reconnect = {}, ConnectOptions options = {});

  boost::asio::awaitable<Result<std::string, tools::DaemonCallFailure>> call_tool(std::string tool_name,
                                                                                 std::string body) override;
  boost::asio::awaitable<Result<void>> reconnect() override;
  // The first open of a caller made for a root without a session yet: as
  // reconnect(), logged as an open, on `found` when the caller has just
  // found the daemon (and read its health) rather than looked again.
  boost::asio::awaitable<Result<void>> open(std::optional<RecordedDaemon> found = std::nullopt);
  std::string session_id() const override;
  // The id with the daemon's address, pid and process start time.
  std::string session_identity() const override;
  void moved_to(const std::filesystem::path& root) override;

  // A copy of the current record.
  DaemonSession current() const;

 private:
  boost::asio::awaitable<Result<void>> replace_session(bool reconnecting, std::optional<RecordedDaemon> found);

  boost::asio::any_io_executor ex_;
  mutable std::mutex mu_;
  DaemonSession session_;
  std::optional<std::uint32_t> daemon_pid_;
  std::string daemon_instance_;  // "{pid}@{start ticks}", empty when unknown
  std::function<void(const DaemonSession&)> on_reconnect_;
  ConnectOptions options_;
};

}  // namespace tessarin::daemon::client
