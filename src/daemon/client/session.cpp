/*
 * Sends a session's requests to its daemon and tracks whether that session still holds. Heartbeat
 * and close each build a request from the session's base address and id, then share one helper
 * that adds the token, sends it over the session's client and decodes the reply. The heartbeat
 * loop takes a fresh session record for each beat and reports trouble through the record's stale
 * flag and a log line; it does not reconnect by itself.
 */
#include "daemon/client/session.h"

#include <fmt/format.h>

#include "common/text.h"
#include "observability/log.h"
#include "runtime/runtime.h"

namespace tessarin::daemon::client {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "tessarin::daemon::client";
}  // namespace

DaemonSession build_daemon_http_client(asio::any_io_executor ex, std::string base_url, std::string project_id,
                                       std::string session_id, std::string project_name,
                                       std::optional<std::string> auth_token) {
  DaemonSession s;
  s.base_url = std::move(base_url);
  s.project_id = std::move(project_id);
  s.session_id = std::move(session_id);
  s.project_name = std::move(project_name);
  s.auth_token = std::move(auth_token);
  // These settings carry the check of who accepted the connection, so a client made without them
  // would skip it. project_root and daemon_pid stay unset here.
  s.client = http::Client::create(std::move(ex), kDaemonClientSettings);
  return s;
}

http::ClientRequest apply_daemon_auth(http::ClientRequest request, const std::optional<std::string>& token) {
  if (token) request.bearer_token = *token;
  return request;
}

namespace {

// One request, its failures under the three context texts.
template <typename T>
asio::awaitable<Result<T>> exchange(const DaemonSession& session, http::ClientRequest request, const char* sending,
                                    const char* status, const char* body, Result<T> (*decode)(std::string_view)) {
  // The session is held by reference while this coroutine is suspended, so the caller must keep it
  // alive until the result is in.
  http::ClientRequest authorised = apply_daemon_auth(std::move(request), session.auth_token);
  auto answer = co_await session.client->send(std::move(authorised));
  if (!answer) {
    const auto& e = answer.error();
    const char* context = e.stage == http::ClientError::Stage::send ? sending
                          : e.stage == http::ClientError::Stage::status ? status
                                                                        : body;
    co_return Error::wrap(context, Error(e.message));
  }
  auto decoded = decode(answer->body);
  // A reply that cannot be decoded gets the same context text as a body that could not be read.
  if (!decoded) co_return Error::wrap(body, decoded.error());
  co_return std::move(decoded.value());
}

}  // namespace

asio::awaitable<Result<HeartbeatResponse>> send_daemon_heartbeat(const DaemonSession& session) {
  http::ClientRequest request;
  request.method = http::Method::post;
  request.url = fmt::format("{}/v1/sessions/{}/heartbeat", session.base_url, session.session_id);
  co_return co_await exchange<HeartbeatResponse>(session, std::move(request), "sending daemon heartbeat",
                                                 "daemon heartbeat status", "daemon heartbeat body",
                                                 &decode_heartbeat_response);
}

asio::awaitable<Result<CloseSessionResponse>> close_daemon_session(const DaemonSession& session) {
  http::ClientRequest request;
  request.method = http::Method::del;
  request.url = fmt::format("{}/v1/sessions/{}", session.base_url, session.session_id);
  co_return co_await exchange<CloseSessionResponse>(session, std::move(request), "closing daemon session",
                                                    "daemon close status", "daemon close body",
                                                    &decode_close_session_response);
}

asio::awaitable<void> run_heartbeat_task(std::function<std::optional<DaemonSession>()> current,
                                         std::chrono::steady_clock::duration period) {
  for (;;) {
    co_await runtime::sleep_for(period);
    auto session = current();
    if (!session) continue;
    auto beat = co_await send_daemon_heartbeat(*session);
    if (!beat || !beat->known_session) {
      // exchange returns the old value, so only the first failure of a record is logged. The flag
      // sits behind a shared pointer, so setting it on this copy is seen by the others.
      if (!session->stale->exchange(true))
        log::warn(kTarget, "daemon heartbeat failed, reconnecting at the next call",
                  {{"session_id", session->session_id},
                   {"error", beat ? std::string("unknown session") : beat.error().message()}});
    }
  }
}

std::optional<std::uint16_t> port_of_base_url(std::string_view base_url) {
  const auto colon = base_url.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = base_url.substr(colon + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // A trailing slash, a second plus or nothing after the colon ends here.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto value = text::parse_u64(digits);
  // Keeps the cast from wrapping: 65535 passes, while 65536 would become 0.
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace tessarin::daemon::client
