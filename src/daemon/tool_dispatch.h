// The daemon's tool dispatcher: runs one forwarded tool call on the
// session's project with the same bodies and renderers a local session runs,
// and returns their answer text unchanged. Invariant: the call is counted
// (under the name exactly as received) before anything else; only the name
// ("unknown tool '{}'") and the parameters ("invalid tool parameters", with
// the reader's message as its cause) produce errors. No status envelope, no
// analytics record: the calling session adds those around the answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "daemon/registry.h"
#include "record/json_value.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::daemon {

// The retired alias's warning (one line); a blank line and the answer follow.
extern const std::string_view kTraceSymbolDeprecation;

// The get_symbol_context request of the retired `trace_symbol`: always in
// the sections mode (an empty list when none came), the budget passed on.
tools::GetSymbolContextInput trace_symbol_request(tools::TraceSymbolInput input);

// Counts, matches, reads and runs; awaited on a thread that drives the
// runtime (the route's blocking job).
boost::asio::awaitable<Result<std::string>> dispatch_daemon_tool(SessionContext context, std::string tool_name,
                                                                 record::json::Value params);

// The 31 names that are dispatched, in byte order.
std::vector<std::string> daemon_tool_names();

}  // namespace tessarin::daemon
