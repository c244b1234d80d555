/*
 * Builds the daemon's HTTP routing table and the token check and replies its handlers share. A
 * request to a route wrapped by protected_route first has its bearer token compared with the
 * state's auth_token; a refusal ends there with a 401, otherwise the handler gets the shared state
 * and the request. Handlers here stay thin: they pull out path parameters or a parsed body and
 * pass them to the endpoint functions. The health route skips the token check and reports counts
 * read under the registry locks.
 */
#include "daemon/routes.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "daemon/open_session.h"
#include "daemon/session_endpoints.h"
#include "daemon/sidecar_routes.h"
#include "daemon/status_endpoints.h"
#include "daemon/tool_route.h"
#include "hash/sha256.h"
#include "observability/log.h"
#include "platform/platform.h"
#include "runtime/runtime.h"

namespace tessarin::daemon {

namespace asio = boost::asio;

namespace {

// An unsigned 32-bit integer, or null for none.
struct OptionalU32 {
  using value_type = std::optional<std::uint32_t>;
  // Null becomes an empty optional, so it stays distinct from 0. Anything else must pass the U32
  // reader, whose error is handed back unchanged.
  static record::json::ReadResult<value_type> read(const record::json::Value& v) {
    if (v.is_null()) return value_type();
    auto n = record::input::U32::read(v);
    if (!n) return n.error();
    return value_type(*n);
  }
  static nlohmann::json schema(record::input::SchemaDefs&) {
    // Must keep allowing null, because read accepts it and write emits it for an empty optional.
    return {{"type", nlohmann::json::array({"integer", "null"})}, {"format", "uint32"}, {"minimum", 0}};
  }
  static nlohmann::ordered_json write(const value_type& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
  }
};

// The router matched the pattern, so the parameter is there.
std::string path_param(const http::Request& request, std::string_view name) {
  const std::string* value = request.param(name);
  return value ? *value : std::string();
}

}  // namespace

// The spec is built on the first call and kept for the life of the process, so the returned
// reference stays valid; initialising the static is thread-safe.
const record::input::RecordSpec<OpenProjectRequest>& OpenProjectRequest::spec() {
  static const auto s =
      record::input::RecordSpec<OpenProjectRequest>("OpenProjectRequest", "")
          .field<record::input::String>("project_root", &OpenProjectRequest::project_root, "")
          .field<record::input::String>("client_name", &OpenProjectRequest::client_name, "")
          .field<OptionalU32>("pid", &OpenProjectRequest::pid, "");
  return s;
}

// The error side is already a finished reply, which lets the open-session route use this function
// directly as its body reader.
Result<OpenProjectRequest, http::Reply> read_open_project_request(const http::Request& request) {
  return http::read_json_body<OpenProjectRequest>(request);
}

bool check_bearer_auth(std::string_view expected_token, const http::Request& request) {
  const std::string* value = request.header("authorization");
  if (value == nullptr) return false;
  // Tab and printable ASCII pass; a control byte or one above 0x7E, such as 0xC3, refuses the
  // whole header.
  for (unsigned char c : *value)
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) return false;
  // The first space must be at index 6, right after a six-letter scheme. In "Bearer abc" the token
  // is then everything from index 7. With no space, find gives npos and the header is refused; a
  // second space would count as part of the token.
  if (value->find(' ') != 6) return false;
  std::string scheme = value->substr(0, 6);
  // The scheme matches in any letter case, without depending on the locale: 'B' (66) becomes 'b'
  // (98). The token itself stays case-sensitive.
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (scheme != "bearer") return false;
  // Both tokens are hashed so that the comparison runs over two digests of equal size, whatever
  // length the client sent. CRYPTO_memcmp takes the same time wherever the bytes differ, so timing
  // doesn't show how much matched.
  const auto expected = hash::sha256_digest(expected_token);
  const auto given = hash::sha256_digest(std::string_view(*value).substr(7));
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

http::Reply bad_request_from_error(const Error& error) { return http::Reply::text(400, error.message()); }

// Cancellation is tested first, so a message on a cancelled task is dropped. The message is quoted
// to keep it apart from the surrounding text.
std::string describe_task_failure(const TaskFailure& failure) {
  if (failure.cancelled) return fmt::format("task {} was cancelled", failure.task_id);
  if (failure.message) return fmt::format("task {} panicked with message {}", failure.task_id, record::json::quote_debug(*failure.message));
  return fmt::format("task {} panicked", failure.task_id);
}

// The prefix is fixed even for a cancellation: task 7 then reads "tool task panicked: task 7 was
// cancelled".
Error tool_task_panic_message(const TaskFailure& failure) {
  return Error(fmt::format("tool task panicked: {}", describe_task_failure(failure)));
}

Error index_task_panic_message(const TaskFailure& failure) {
  return Error(fmt::format("index_folder task panicked: {}", describe_task_failure(failure)));
}

http::Reply unauthorized(AuthRefusal form) {
  return form == AuthRefusal::text ? http::Reply::text(401, "daemon authentication required")
                                   : http::Reply::status_only(401);
}

http::Handler protected_route(SharedDaemonState state, AuthRefusal form, ProtectedHandler handler) {
  // The coroutine reaches state, form and handler through this closure, so the closure must
  // outlive every request still running in it. The request is taken by value and lives in the
  // coroutine's own frame.
  return [state = std::move(state), form, handler = std::move(handler)](http::Request request) -> asio::awaitable<http::Reply> {
    if (!check_bearer_auth(state->auth_token, request)) co_return unauthorized(form);
    // The request is moved only after the check has read its header.
    co_return co_await handler(state, std::move(request));
  };
}

nlohmann::ordered_json daemon_health(const DaemonState& state) {
  std::size_t projects = 0;
  std::size_t sessions = 0;
  {
    // Projects before sessions, the registry's lock order; reversing it could deadlock with a
    // thread holding both. Holding the two together makes the counts belong to one moment, and
    // both are released before the JSON is built.
    std::shared_lock p(state.projects.mu);
    std::shared_lock s(state.sessions.mu);
    projects = state.projects.map.size();
    sessions = state.sessions.map.size();
  }
  nlohmann::ordered_json j;
  j["project_count"] = static_cast<std::uint64_t>(projects);
  j["session_count"] = static_cast<std::uint64_t>(sessions);
  j["daemon_version"] = state.identity.daemon_version;
  j["executable_path"] = state.identity.executable_path;
  j["auth_required"] = true;
  j["pid"] = platform::current_pid();
  return j;
}

std::shared_ptr<http::Router> build_daemon_router(SharedDaemonState state, DaemonRouterOptions options) {
  auto router = std::make_shared<http::Router>(http::HeadPolicy::AnswerOnGet);
  using http::Method;

  // 1
  router->add(Method::get, "/health", [state, delay = options.health_delay](http::Request) -> asio::awaitable<http::Reply> {
    // The counts are taken after the wait, so a delayed reply shows the state at its end. A zero
    // delay skips both the log line and the suspension.
    if (delay.count() > 0) {
      log::info("tessarin::daemon::routes", "holding /health (test seam)");
      co_await runtime::sleep_for(delay);
    }
    co_return http::Reply::json(daemon_health(*state));
  });
  // 2-4
  router->add(Method::get, "/v1/projects",
              protected_route(state, AuthRefusal::empty, [](SharedDaemonState st, http::Request) -> asio::awaitable<http::Reply> {
                co_return list_projects_reply(*st);
              }));
  router->add(Method::get, "/v1/projects/{project_id}/health",
              protected_route(state, AuthRefusal::empty, [](SharedDaemonState st, http::Request req) -> asio::awaitable<http::Reply> {
                co_return project_health_reply(*st, path_param(req, "project_id"));
              }));
  router->add(Method::get, "/v1/projects/{project_id}/sessions",
              protected_route(state, AuthRefusal::empty, [](SharedDaemonState st, http::Request req) -> asio::awaitable<http::Reply> {
                co_return list_project_sessions_reply(*st, path_param(req, "project_id"));
              }));
  // 5
  router->add(Method::post, "/v1/sessions/open",
              protected_route<OpenProjectRequest>(
                  state, AuthRefusal::text, read_open_project_request,
                  [](SharedDaemonState st, http::Request, OpenProjectRequest body) -> asio::awaitable<http::Reply> {
                    // Both strings are moved out of the body, which must not be read for them
                    // afterwards.
                    OpenSessionInput input{std::move(body.project_root), std::move(body.client_name), body.pid};
                    co_return co_await run_open_session(std::move(st), std::move(input));
                  }),
              http::BodyMode::json);
  // 6
  router->add(Method::post, "/v1/sessions/{session_id}/tools/{tool_name}",
              protected_route<record::json::Value>(
                  state, AuthRefusal::text, http::parse_json_body,
                  [](SharedDaemonState st, http::Request req, record::json::Value params) -> asio::awaitable<http::Reply> {
                    co_return co_await call_tool_route(std::move(st), std::move(req), std::move(params));
                  }),
              http::BodyMode::json);
  // 7-18
  add_sidecar_routes(*router, state);
  // 19-20
  router->add(Method::post, "/v1/sessions/{session_id}/heartbeat",
              protected_route(state, AuthRefusal::empty, [](SharedDaemonState st, http::Request req) -> asio::awaitable<http::Reply> {
                co_return heartbeat_reply(*st, path_param(req, "session_id"));
              }));
  router->add(Method::del, "/v1/sessions/{session_id}",
              protected_route(state, AuthRefusal::empty, [](SharedDaemonState st, http::Request req) -> asio::awaitable<http::Reply> {
                co_return close_session_reply(*st, path_param(req, "session_id"));
              }));
  // The handlers hold their own copies of the state handle, so the caller need not keep its own
  // for them.
  return router;
}

}  // namespace tessarin::daemon
