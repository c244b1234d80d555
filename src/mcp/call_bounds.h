// The bounds a tool call keeps whatever the tool: a text input past a sane
// size is refused before any work, and no answer text passes the answer
// ceiling. Both hold at the one place where arguments come in and answers
// become responses.
#pragma once

#include <cstddef>
#include <optional>

#include "mcp/rpc.h"

namespace tessarin::mcp {

// Longest query, name or term list (bytes of all its texts) a call may give.
inline constexpr std::size_t kMaxQueryBytes = 64 * 1024;

// The -32602 refusal of an argument past its bound, or none.
std::optional<RpcError> refuse_oversized_arguments(const ojson& arguments);

// Cuts every text item of a tool result to the answer ceiling.
void cap_tool_result(ojson& result);

}  // namespace tessarin::mcp
