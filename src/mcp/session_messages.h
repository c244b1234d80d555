// The message level of the stdio session: one input line read as a
// JSON-RPC message, and the short form of a message that error texts and
// logs repeat.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "mcp/rpc.h"

namespace tessarin::mcp {

// How much of a message an error text or a log line repeats.
inline constexpr std::size_t kEchoedCharacters = 200;

// A blank line (nothing to do), the message, or the -32700 error for a line
// that is no JSON document: invalid UTF-8, a NUL byte, nesting deeper than
// record::json::kMaxNesting, or bad syntax. Deep documents are refused before any
// tree is built, since every later step over the tree recurses.
using DecodedLine = std::variant<std::monostate, ojson, RpcError>;
DecodedLine decode_message_line(std::string_view line);

// The compact text of `msg`, cut after kEchoedCharacters characters (never
// inside one) with "…" appended when cut.
std::string echo_message(const ojson& msg);

}  // namespace tessarin::mcp
