// The daemon's route table and the pieces every protected route shares.
//
// Order inside a protected route: the server layer extracts what the
// handler needs (path parameters; a JSON body; a query), answering its own
// 400/413/415/422 first — also to a request without a token; then
// check_bearer_auth, 401 in the route's form; only then the handler, which
// may take registry locks. GET /health alone needs no token.
//
// Later handlers plug in through protected_route:
//
//   router.add(http::Method::post, "/v1/sessions/{session_id}/heartbeat",
//              protected_route(state, AuthRefusal::empty,
//                  [](SharedDaemonState st, http::Request req) -> asio::awaitable<http::Reply> {...}));
//   router.add(http::Method::post, "/v1/sessions/open",
//              protected_route<OpenProjectRequest>(state, AuthRefusal::text,
//                  read_open_project_request, open_session_handler), http::BodyMode::json);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "daemon/state.h"
#include "http/body.h"
#include "http/router.h"
#include "record/input_record.h"

namespace tessarin::daemon {

// The open-session body: `project_root` and `client_name` required, `pid`
// an optional unsigned 32-bit number (null reads as none); also the array
// of these three in order. Unknown members are ignored, a repeated one fails.
struct OpenProjectRequest {
  std::string project_root;
  std::string client_name;
  std::optional<std::uint32_t> pid;
  static const record::input::RecordSpec<OpenProjectRequest>& spec();
};

// The body as an OpenProjectRequest, or the layer's 400 / 422 reply.
Result<OpenProjectRequest, http::Reply> read_open_project_request(const http::Request& request);

// The first Authorization header must be "Bearer {token}" (the scheme in any
// case, one space, the credential unchanged, printable ASCII and tab only);
// the credential's SHA-256 is compared in full with the expected token's.
bool check_bearer_auth(std::string_view expected_token, const http::Request& request);

// 400 with the error's own message (not its causes), form 2.
http::Reply bad_request_from_error(const Error& error);

// How a task that ended without a result is described.
struct TaskFailure {
  std::uint64_t task_id = 0;
  bool cancelled = false;
  std::optional<std::string> message;  // the failure's text, if it had one
};
// "task {id} panicked with message \"{text}\"", "task {id} panicked",
// "task {id} was cancelled".
std::string describe_task_failure(const TaskFailure& failure);
// "tool task panicked: {description}" / "index_folder task panicked: {description}".
Error tool_task_panic_message(const TaskFailure& failure);
Error index_task_panic_message(const TaskFailure& failure);

// 401 on the open-session and tool routes carries "daemon authentication
// required"; on every other route it is empty.
enum class AuthRefusal { empty, text };
http::Reply unauthorized(AuthRefusal form);

using ProtectedHandler = std::function<boost::asio::awaitable<http::Reply>(SharedDaemonState, http::Request)>;
template <typename Extracted>
using ProtectedHandlerWith =
    std::function<boost::asio::awaitable<http::Reply>(SharedDaemonState, http::Request, Extracted)>;

// Bearer check, then `handler`.
http::Handler protected_route(SharedDaemonState state, AuthRefusal form, ProtectedHandler handler);

// `extract` first (its reply refuses the request), then the bearer check,
// then `handler` with what was extracted.
template <typename Extracted>
http::Handler protected_route(SharedDaemonState state, AuthRefusal form,
                              std::function<Result<Extracted, http::Reply>(const http::Request&)> extract,
                              ProtectedHandlerWith<Extracted> handler) {
  return [state = std::move(state), form, extract = std::move(extract),
          handler = std::move(handler)](http::Request request) -> boost::asio::awaitable<http::Reply> {
    auto extracted = extract(request);
    if (!extracted) co_return extracted.error();
    if (!check_bearer_auth(state->auth_token, request)) co_return unauthorized(form);
    co_return co_await handler(state, std::move(request), std::move(*extracted));
  };
}

struct DaemonRouterOptions {
  // A test seam: /health waits this long before it answers.
  std::chrono::milliseconds health_delay{0};
};

// The 20 routes. GET routes also answer HEAD.
std::shared_ptr<http::Router> build_daemon_router(SharedDaemonState state, DaemonRouterOptions options = {});

// GET /health: the counts under both registry read locks (projects first),
// the identity, auth_required true and this process's id.
nlohmann::ordered_json daemon_health(const DaemonState& state);

}  // namespace tessarin::daemon
