// The replace_symbol_body tool's body: forwarding, then the single-symbol pipeline
// and its operation on the blocking pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools::edit_tools {

asio::awaitable<std::string> execute_replace_symbol_body(const ToolContext& server, ReplaceSymbolBodyInput input);
// The local run, in the calling thread.
std::string replace_symbol_body_local(const ToolContext& server, const ReplaceSymbolBodyInput& input);

// "{path} — replaced {kind} `{name}` ({old} → {new} bytes)".
std::string format_replace_result_line(std::string_view path, std::string_view kind_word, std::string_view name,
                                       std::uint64_t old_length, std::uint64_t new_length);

}  // namespace tessarin::tools::edit_tools
