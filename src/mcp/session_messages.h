// The message level of the stdio session: one input line read as a
// JSON-RPC message, and the short form of a message that error texts and
// logs repeat.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/rpc.h"

namespace tessarin::mcp {

// How much of a message an error text or a log line repeats.
inline constexpr std::size_t kEchoedCharacters = 200;

// What a message held that no document can (a number beyond a double, a
// lone surrogate escape): the reason for its "id" and for its "params". The
// decoded message holds null in place of each such value.
struct Unread {
  std::optional<std::string> id;
  std::optional<std::string> params;
};

// A line's document, and when part of it could not be read, the Unread of
// each message in it: the line's object, or each batch member by position.
struct DecodedMessage {
  ojson doc;
  std::vector<Unread> unread;  // empty when all was read
};

// The most values a message may hold: a document tree takes tens of bytes a
// value, so "0," repeated to the line limit would take gigabytes (counted by
// the commas and opening brackets outside strings, a few more than there are).
inline constexpr std::size_t kMaxMessageValues = std::size_t{1} << 20;

// A blank line (nothing to do), the message, or the -32700 error for a line
// that is no JSON document: invalid UTF-8, a NUL byte, nesting deeper than
// record::json::kMaxNesting, more than kMaxMessageValues values ("message
// too large"), or bad syntax. JSON that no document can hold
// is no parse error: its messages come with their Unread. Deep documents are refused before any
// tree is built, since every later step over the tree recurses.
using DecodedLine = std::variant<std::monostate, DecodedMessage, RpcError>;
DecodedLine decode_message_line(std::string_view line);

// The compact text of `msg`, cut after kEchoedCharacters characters (never
// inside one) with "…" appended when cut.
std::string echo_message(const ojson& msg);

}  // namespace tessarin::mcp
