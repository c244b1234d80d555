#include "tools/edit/forwarding.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "observability/log.h"
#include "runtime/runtime.h"

namespace tessarin::tools::edit_tools {

namespace {

constexpr const char* kLogTarget = "tessarin::tools::edit_tools::forwarding";

// The daemon's text, a failure, or none at the deadline.
using PostOutcome = std::optional<Result<std::string>>;

asio::awaitable<PostOutcome> post(DaemonToolCaller& caller, std::string_view tool_name,
                                  const nlohmann::ordered_json& params, std::chrono::steady_clock::duration deadline) {
  co_return co_await runtime::with_timeout(caller.call_tool(std::string(tool_name), params), deadline);
}

void set_degraded(const ToolContext& server, bool value) {
  if (server.daemon_degraded) server.daemon_degraded->store(value);
}

}  // namespace

asio::awaitable<std::optional<std::string>> forward_edit_call(const ToolContext& server, std::string_view tool_name,
                                                              const std::function<nlohmann::ordered_json()>& serialize,
                                                              std::chrono::steady_clock::duration deadline) {
  const std::shared_ptr<DaemonToolCaller> caller = server.daemon_session;
  if (!caller) co_return std::nullopt;
  nlohmann::ordered_json params;
  try {
    params = serialize();
  } catch (const std::exception& e) {
    co_return fmt::format("Daemon proxy serialization failed: {}", e.what());
  }
  const bool was_degraded = server.daemon_degraded && server.daemon_degraded->load();

  PostOutcome first = co_await post(*caller, tool_name, params, deadline);
  if (first && first->ok()) {
    set_degraded(server, false);
    co_return std::move(first->value());
  }
  if (first) {
    log::warn(kLogTarget, fmt::format("daemon proxy call failed, attempting reconnect: {}", first->error().message()));
  } else {
    log::warn(kLogTarget, "daemon proxy call timed out after 10s, attempting reconnect");
  }
  if (was_degraded) {
    log::warn(kLogTarget, "daemon proxy probe failed while degraded, falling back to local execution");
  } else if (Result<void> reconnected = co_await caller->reconnect(); !reconnected.ok()) {
    log::warn(kLogTarget,
              fmt::format("daemon reconnect failed, falling back to local execution: {}", reconnected.error().message()));
    set_degraded(server, true);
  } else {
    log::info(kLogTarget, "daemon reconnected successfully");
    PostOutcome second = co_await post(*caller, tool_name, params, deadline);
    if (second && second->ok()) {
      set_degraded(server, false);
      co_return std::move(second->value());
    }
    if (second) {
      log::warn(kLogTarget,
                fmt::format("daemon proxy call failed after reconnect, falling back to local: {}",
                            second->error().message()));
    } else {
      log::warn(kLogTarget, "daemon proxy call timed out after reconnect, falling back to local");
    }
    set_degraded(server, true);
  }
  caller->load_local_fallback_index();
  co_return std::nullopt;
}

asio::awaitable<std::string> run_edit_body(const ToolContext& server, std::string_view tool_name,
                                           std::function<nlohmann::ordered_json()> serialize,
                                           std::function<std::string()> local) {
  if (std::optional<std::string> answer = co_await forward_edit_call(server, tool_name, serialize)) {
    co_return std::move(*answer);
  }
  co_return co_await read_tools::run_blocking(server, std::move(local));
}

}  // namespace tessarin::tools::edit_tools
