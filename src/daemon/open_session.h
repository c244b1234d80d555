// Opening a session: canonicalise the root, refuse system locations, find
// the project or load it (once, outside every registry lock), register the
// session. The whole sequence is one job on the blocking pool that runs to
// its end even when the client goes away. A daemon a session started may
// load that session's project ahead of its open (the same load, which the
// open then waits for); a project so loaded that no session took within
// the time given leaves the registry as a closed one does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "http/reply.h"
#include "daemon/registry.h"

namespace tessarin::daemon {

struct OpenSessionInput {
  std::string project_root;
  std::string client_name;
  std::optional<std::uint32_t> pid;
};

// The job. Errors carry the message the client gets.
Result<OpenProjectResponse> open_session_blocking(DaemonState& registry, const OpenSessionInput& input);

// The job on the runtime's blocking pool, its outcome as the reply: 200 with
// the response, 400 with the error's message (no causes), 500 when it threw
// ("task {n} panicked with message {quoted}", "task {n} panicked").
boost::asio::awaitable<http::Reply> run_open_session(SharedDaemonState state, OpenSessionInput input);

nlohmann::ordered_json open_project_response_json(const OpenProjectResponse& response);

// Loads the project of `requested_root` without a session, as an open
// would; its id when this call loaded it, none when it was there already,
// another open loads it, or the root is refused or fails to load (the
// session's own open then reports why).
std::optional<std::string> open_project_ahead(DaemonState& registry, std::string_view requested_root);

// Removes the project when no session holds it; whether it did.
bool drop_project_without_sessions(DaemonState& registry, const std::string& project_id);

// open_project_ahead on the blocking pool, then `after_load` (however the
// load ended); a project it loaded is dropped after `keep_unopened` unless
// a session holds it by then.
boost::asio::awaitable<void> open_ahead_for_session(SharedDaemonState state, std::string requested_root,
                                                    std::chrono::milliseconds keep_unopened,
                                                    std::function<void()> after_load = nullptr);

}  // namespace tessarin::daemon
