/*
 * Sends tool calls to the daemon over HTTP and lets the session behind them be replaced while
 * calls are running. SessionCaller guards the session, the daemon's pid and its instance text with
 * one mutex; network awaits and the callback run outside it on copies, so a call finishes on the
 * session it started with. reconnect and open both go through replace_session, which gets a new
 * session, swaps the three fields together, reports the new record and, if the same daemon issued
 * the old session, closes that one in the background. A failed replacement leaves the old record
 * in place.
 */
#include "daemon/client/tool_call.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "common/text.h"
#include "observability/log.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace tessarin::daemon::client {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "tessarin::daemon::client";

// Which daemon process issued a session: its pid and when it started, read
// while it answers, so that a restarted daemon reusing the pid differs too.
std::string daemon_instance(std::optional<std::uint32_t> pid) {
  // An unknown pid gives an empty text. Pid 4711 started at tick 88123 gives "4711@88123", or
  // "4711@?" when the start time cannot be read.
  if (!pid) return {};
  const std::optional<std::uint64_t> started = platform::process_start_ticks(*pid);
  return fmt::format("{}@{}", *pid, started ? std::to_string(*started) : std::string("?"));
}

}  // namespace

asio::awaitable<Result<std::string, tools::DaemonCallFailure>> call_daemon_tool(const DaemonSession& session,
                                                                               const std::string& tool_name,
                                                                               std::string body) {
  using Failure = tools::DaemonCallFailure;
  // A caller whose first open failed holds no session and no client: the
  // call fails unsent, and the proxy serves it locally.
  if (!session.client) co_return Failure{fmt::format("calling daemon tool '{}': no daemon session is open", tool_name), false};
  http::ClientRequest request;
  request.method = http::Method::post;
  request.url = fmt::format("{}/v1/sessions/{}/tools/{}", session.base_url, session.session_id, tool_name);
  request.content_type = "application/json";
  request.body = std::move(body);
  http::ClientRequest authorised = apply_daemon_auth(std::move(request), session.auth_token);
  auto answer = co_await session.client->send(std::move(authorised));
  if (!answer) {
    const auto& e = answer.error();
    // The flag in the failure depends on the stage. A send error passes on what the client knows
    // about the request having gone out, a refused status says false, and a body that fails after
    // the status was accepted says true, because the daemon had already taken the call.
    switch (e.stage) {
      case http::ClientError::Stage::send:
        co_return Failure{fmt::format("calling daemon tool '{}'", tool_name), e.sent};
      case http::ClientError::Stage::status:
        co_return Failure{fmt::format("daemon rejected tool '{}'", tool_name), false};
      case http::ClientError::Stage::body:
        co_return Failure{fmt::format("reading daemon tool response for '{}'", tool_name), true};
    }
  }
  co_return text::decode_utf8_lossy(answer->body);
}

asio::awaitable<Result<DaemonSession>> reconnect_daemon_session(const DaemonSession& session, ConnectOptions options) {
  if (!session.project_root) co_return Error("cannot reconnect: no project root stored");
  log::info(kTarget, fmt::format("attempting daemon reconnection for project {}", session.project_name));
  std::string client_name = "mcp-stdio";
  auto fresh = co_await connect_or_spawn_session(*session.project_root, std::move(client_name), platform::current_pid(),
                                                 options);
  if (!fresh) co_return fresh.error();
  // Carried over because the next reconnect refuses a session without a root.
  fresh->project_root = session.project_root;
  co_return std::move(fresh.value());
}

// The start time is read once, here, and kept as text. Read later, it could belong to another
// process that has since taken the pid.
SessionCaller::SessionCaller(asio::any_io_executor ex, DaemonSession session, std::optional<std::uint32_t> daemon_pid,
                             std::function<void(const DaemonSession&)> on_reconnect, ConnectOptions options)
    : ex_(std::move(ex)),
      session_(std::move(session)),
      daemon_pid_(daemon_pid),
      daemon_instance_(daemon_instance(daemon_pid)),
      on_reconnect_(std::move(on_reconnect)),
      options_(options) {}

DaemonSession SessionCaller::current() const {
  std::lock_guard lock(mu_);
  return session_;
}

std::string SessionCaller::session_id() const {
  std::lock_guard lock(mu_);
  return session_.session_id;
}

std::string SessionCaller::session_identity() const {
  std::lock_guard lock(mu_);
  // All three parts are read under one lock, so the text cannot mix an old session with a new
  // daemon.
  return fmt::format("{} {} {}", session_.base_url, daemon_instance_, session_.session_id);
}

void SessionCaller::moved_to(const std::filesystem::path& root) {
  DaemonSession now;
  {
    std::lock_guard lock(mu_);
    session_.project_root = root;
    // A root such as "/" has no file name, and the session then keeps its former project name.
    if (const std::string name = root.filename().string(); !name.empty()) session_.project_name = name;
    now = session_;
  }
  // Called with a copy after the lock is released: a callback that asks for current() would
  // otherwise block on the mutex held by its own thread.
  if (on_reconnect_) on_reconnect_(now);
}

asio::awaitable<Result<std::string, tools::DaemonCallFailure>> SessionCaller::call_tool(std::string tool_name,
                                                                                       std::string body) {
  // A snapshot for the whole call; a reconnect during the await does not redirect it. A session
  // without a stale flag is taken as usable.
  const DaemonSession session = current();
  // Nothing goes to a daemon the heartbeat lost: the proxy reconnects first.
  if (session.stale && session.stale->load())
    co_return tools::DaemonCallFailure{"the daemon session's heartbeat failed", false};
  co_return co_await call_daemon_tool(session, tool_name, std::move(body));
}

namespace {

// The old session's id, closed on the daemon that still knows it.
asio::awaitable<void> close_replaced(DaemonSession old) { (void)co_await close_daemon_session(old); }

}  // namespace

asio::awaitable<Result<void>> SessionCaller::reconnect() { co_return co_await replace_session(true, std::nullopt); }

asio::awaitable<Result<void>> SessionCaller::open(std::optional<RecordedDaemon> found) {
  co_return co_await replace_session(false, std::move(found));
}

// There are three ways to a new session: a reconnect goes through reconnect_daemon_session, a
// daemon the caller has just found is opened directly on its port, and otherwise one is looked up
// or started.
asio::awaitable<Result<void>> SessionCaller::replace_session(bool reconnecting, std::optional<RecordedDaemon> found) {
  DaemonSession old;
  std::optional<std::uint32_t> old_pid;
  {
    std::lock_guard lock(mu_);
    old = session_;
    old_pid = daemon_pid_;
  }
  // Each branch below assigns `fresh`, so this empty error is never returned.
  Result<DaemonSession> fresh = Error("");
  if (reconnecting) {
    fresh = co_await reconnect_daemon_session(old, options_);
  } else if (!old.project_root) {
    fresh = Error("cannot open a daemon session: no project root stored");
  } else if (found) {
    fresh = co_await open_daemon_session(found->port, *old.project_root, "mcp-stdio", platform::current_pid());
    if (fresh) {
      // The pid comes from the caller's record here; the instance text and the same-daemon test
      // below both depend on it.
      fresh->daemon_pid = found->pid;
      fresh->project_root = old.project_root;
    }
  } else {
    fresh = co_await connect_or_spawn_session(*old.project_root, "mcp-stdio", platform::current_pid(), options_);
    if (fresh) fresh->project_root = old.project_root;
  }
  if (!fresh) co_return fresh.error();
  const std::optional<std::uint32_t> fresh_pid = fresh->daemon_pid;
  std::string fresh_instance = daemon_instance(fresh_pid);
  // A new daemon on the same port may have handed the old id to another
  // client: only the daemon that issued it is asked to close it.
  const bool same_daemon = fresh->base_url == old.base_url && old_pid && fresh_pid && *old_pid == *fresh_pid;
  {
    std::lock_guard lock(mu_);
    session_ = *fresh;
    daemon_pid_ = fresh_pid;
    daemon_instance_ = std::move(fresh_instance);
  }
  if (on_reconnect_) on_reconnect_(*fresh);
  // The old record is passed by value into the coroutine, so it outlives this function. Detached,
  // the close neither delays the caller nor reports its failure.
  if (same_daemon) asio::co_spawn(ex_, close_replaced(old), asio::detached);
  co_return ok_result();
}

}  // namespace tessarin::daemon::client
