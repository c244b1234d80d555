// The insert_symbol tool's body: forwarding, then the single-symbol pipeline
// and its operation on the blocking pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools::edit_tools {

asio::awaitable<std::string> execute_insert_symbol(const ToolContext& server, InsertSymbolInput input);
// The local run, in the calling thread.
std::string insert_symbol_local(const ToolContext& server, const InsertSymbolInput& input);

// "{path} — inserted {position} `{name}` ({length} bytes)".
std::string format_insert_result_line(std::string_view path, std::string_view position, std::string_view name,
                                      std::uint64_t content_length);

}  // namespace tessarin::tools::edit_tools
