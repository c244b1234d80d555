// Opening a session: canonicalise the root, refuse system locations, find
// the project or load it (once, outside every registry lock), register the
// session. The whole sequence is one job on the blocking pool that runs to
// its end even when the client goes away.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

}  // namespace tessarin::daemon
