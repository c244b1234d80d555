// Forwarding an edit call to the shared daemon, and the local run that
// follows when there is no daemon or it cannot be used.
//
// A tool body is, in full:
//
//   asio::awaitable<std::string> execute_batch_edit(const ToolContext& server, BatchEditInput input) {
//     co_return co_await run_edit_body<BatchEditInput>(server, "batch_edit", std::move(input), batch_edit_local);
//   }
//
// where batch_edit_local(server, input) takes the gates and does the work on
// the blocking pool. A server without a daemon session runs it at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "record/input_record.h"
#include "tools/core/daemon_proxy.h"
#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/read/frame.h"

namespace tessarin::tools::edit_tools {

// The daemon's answer, or none when the body is to run locally (the proxy
// step of daemon_proxy.h). `serialize` gives the forwarded form; when it
// throws, the answer is "Daemon proxy serialization failed: {}". A call
// without an `idempotency_key` whose outcome on the daemon is unknown is
// answered as such, neither retried nor run here.
asio::awaitable<std::optional<std::string>> forward_edit_call(const ToolContext& server, std::string_view tool_name,
                                                              const std::function<nlohmann::ordered_json()>& serialize,
                                                              ProxyDeadlines deadlines = {});

// Forwarding, else `local` on the server's blocking pool. `local` must own
// what it touches: the job may outlive a cancelled caller.
asio::awaitable<std::string> run_edit_body(const ToolContext& server, std::string_view tool_name,
                                           std::function<nlohmann::ordered_json()> serialize,
                                           std::function<std::string()> local);

// The same for a tool input: forwarded as write_record(input) (every field,
// absent ones as null); `local` gets copies of the server and the input.
template <typename R>
asio::awaitable<std::string> run_edit_body(const ToolContext& server, std::string_view tool_name, R input,
                                           std::function<std::string(const ToolContext&, const R&)> local) {
  auto owned = std::make_shared<R>(std::move(input));
  std::function<nlohmann::ordered_json()> serialize = [owned] { return record::input::write_record(*owned); };
  std::function<std::string()> run = [server, owned, local = std::move(local)] { return local(server, *owned); };
  co_return co_await run_edit_body(server, tool_name, std::move(serialize), std::move(run));
}

}  // namespace tessarin::tools::edit_tools
