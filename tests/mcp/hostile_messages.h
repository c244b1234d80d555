// Input lines that once broke the stdio session, with the exact answer
// lines each must get. Shared by the in-process transcript test and the
// driver of the built executable.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/session_messages.h"

namespace tessarin::mcp::hostile {

// One line to send and the exact text that must come back. The version picks the session a case
// belongs to, so cases with the same version run one after another on one server, in list order,
// and must not depend on a fresh one. The line is a std::string because some cases hold NUL bytes,
// which a plain C string would end at.
struct Case {
  const char* name;
  // The protocol version the handshake agreed on; "" for no handshake.
  const char* version;
  std::string line;
  std::vector<std::string> answers;  // in order; none for no answer line
};

// A count of 0 gives an empty string. The count is unsigned, so a negative argument would turn
// into a huge one; callers that subtract have to stay at 0 or above.
inline std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Answers are compared as text, so the order of members matters: ordered_json keeps them as
// written here, where the plain json type would sort the keys. Passing nullptr as the id gives
// "id":null.
inline std::string error_line(const nlohmann::ordered_json& id, int code, const std::string& message) {
  nlohmann::ordered_json j = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  return j.dump();
}

inline std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
// Written out by hand as the compact answer to ping with the same id, with no spaces, since the
// comparison is byte for byte.
inline std::string pong(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"; }

// A message whose text opens `depth` levels: an object and a params
// object around depth - 2 arrays.
inline std::string ping_nested(int id, int depth) {
  // For depth 128 this is 2 objects and 126 arrays. The depth must be at least 3: at 2 there is no
  // array left and "x" has no value, which is not JSON.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"x":)" +
         repeat("[", depth - 2) + repeat("]", depth - 2) + "}}";
}

// A message with a long text of two-byte characters after `prefix`, and
// its echo: cut after 200 characters, never inside one.
inline const std::string kLongRequest = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"t":")";
// Without an id this is a notice, so it gets no answer line even before the handshake.
inline const std::string kLongNotice = R"({"jsonrpc":"2.0","method":"n","params":{"t":")";
// The 1000 characters take 2000 bytes, so a cut that counted bytes instead of characters would
// give a different echo.
inline std::string long_message(const std::string& prefix) { return prefix + repeat("\xC3\xA9", 1000) + "\"}}"; }
inline std::string long_echo(const std::string& prefix) {
  // The prefix is plain ASCII, so its byte size is also its character count and must not exceed
  // 200. kLongRequest has 61 characters, so 139 two-byte ones follow before the ellipsis.
  return prefix + repeat("\xC3\xA9", 200 - prefix.size()) + "\xE2\x80\xA6";
}

// A request whose params carry `value`: a tool call with it in the
// arguments, or a ping with it in a param.
inline std::string call_with(const std::string& id, const std::string& value) {
  // Both id and value are pasted in as raw JSON text. That allows a string id, passed with its
  // quotes, and values such as 1e400 that a JSON library could not hold or write out.
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"method":"tools/call","params":{"name":"get_symbol","arguments":{"path":"a","name":"b","x":)" + value +
         "}}}";
}
inline std::string ping_with(int id, const std::string& value) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"x":)" + value + "}}";
}

// Builds the list anew on each call. The texts shared by several answers come first, so a changed
// message is edited in one place.
inline std::vector<Case> cases() {
  // The id is null although the refused lines carry one, because nesting is judged before the
  // message is parsed. Brackets inside strings don't count: the case with 300 of them also has an
  // escaped quote and an escaped backslash, so the scan has to follow escapes to find where the
  // string ends.
  const std::string deep = error_line(nullptr, -32700, "Parse error: nested deeper than 128 levels");
  // One answer covers the whole line, so neither ping around a NUL byte is served. The NUL
  // literals need the s suffix; without it the text would stop at the NUL.
  const std::string nul = error_line(nullptr, -32700, "Parse error: NUL byte in message");
  // Answers a whole line where batches don't apply, and also an empty batch, as a bare object and
  // not in an array. Inside a batch each junk member gets its own: the 7 and the nested array give
  // two, and the ping inside the nested array is not served.
  const std::string invalid = error_line(nullptr, -32600, "Invalid Request");
  // Has no id, so it adds nothing to a batch's answer. A batch of notices only gets no line at
  // all, not an empty array.
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/whatever"})";
  // Broken syntax wins over a value that can't be represented: a lone surrogate followed by a bad
  // escape or a trailing comma gets this answer with a null id, not the surrogate message with the
  // request's id.
  const std::string parse = error_line(nullptr, -32700, "Parse error");
  // The limit counts commas and opening brackets. With kMaxMessageValues - 6 commas in the list
  // and 6 around it the total is exactly the limit and is served; one more comma is refused. In
  // the members case each "k":{}, counts twice, so half the limit in members, plus the message
  // around them, goes past it.
  const std::string too_large = error_line(nullptr, -32700, "Parse error: message too large");
  // Means too large for a double, as 1e400 is. Numbers that only lose precision are served:
  // 1e-400, and 18446744073709551616, which is one past the largest unsigned 64-bit integer. A
  // value in a member outside params that nobody reads does no harm.
  const std::string out_of_range = "invalid params: number out of range";
  const std::string lone = "invalid params: lone surrogate in string";
  // When the id itself can't be read there is nothing to send back, so the answer has a null id
  // and code -32600. An unreadable method leaves the id intact, and that answer keeps it.
  const std::string unread_id = "Invalid Request: \"id\" cannot be read: ";
  // A 1 and 400 zeros is 10 to the power 400, far above the largest double of about 1.8e308.
  const std::string digits401 = "1" + repeat("0", 400);
  using std::string_literals::operator""s;
  // Some ids appear twice, such as 38 and 40, so a case is told apart by its place in the list and
  // its exact answer, not by its id. Before the handshake a ping is served, while another request
  // is refused with an echo of itself, in which a number that can't be represented shows as null.
  return {
      // Nesting: refused before any tree is built.
      {"deep tool name",
       "2025-06-18",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)" + repeat("[", 23449) + repeat("]", 23449) +
           "}}",
       {deep}},
      {"deep tool arguments",
       "2025-06-18",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_symbol","arguments":)" +
           repeat(R"({"a":)", 30000) + "1" + repeat("}", 30000) + "}}",
       {deep}},
      {"deep before the handshake",
       "",
       R"({"jsonrpc":"2.0","id":3,"method":"ping","params":)" + repeat("[", 60000) + repeat("]", 60000) + "}",
       {deep}},
      {"deep ping", "2025-06-18", ping_nested(4, 106000), {deep}},
      {"128 levels are served", "2025-06-18", ping_nested(5, 128), {pong(5)}},
      {"129 levels are refused", "2025-06-18", ping_nested(6, 129), {deep}},
      // Values: a tree takes tens of bytes each, "0," two; 57 MiB of them took 2 GiB.
      // The message around the list counts 6 (3 commas, 2 braces, 1 bracket).
      {"as many values as a message may hold are served", "2025-06-18",
       ping_with(40, "[" + repeat("0,", kMaxMessageValues - 6) + "0]"), {pong(40)}},
      {"one value more than a message may hold", "2025-06-18",
       ping_with(41, "[" + repeat("0,", kMaxMessageValues - 5) + "0]"), {too_large}},
      {"too many members, before the handshake", "",
       R"({"jsonrpc":"2.0","id":42,"method":"ping","params":{)" + repeat(R"("k":{},)", kMaxMessageValues / 2) +
           R"("k":1}})",
       {too_large}},
      {"brackets inside strings",
       "2025-06-18",
       R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"x":"\")" + repeat("[", 300) + R"(\\"}})",
       {pong(7)}},
      // NUL bytes.
      {"NUL between two messages", "2025-06-18", ping(8) + "\0"s + ping(9), {nul}},
      {"NUL before garbage", "2025-06-18", ping(10) + "\0]]]not json"s, {nul}},
      // Batches, where the agreed version has them.
      {"batch of one", "2025-03-26", "[" + ping(11) + "]", {"[" + pong(11) + "]"}},
      {"batch of requests, notices and junk",
       "2025-03-26",
       "[" + ping(12) + "," + note + ",7,[" + ping(13) + R"(],{"jsonrpc":"2.0","id":14,"method":"nope"}])",
       {"[" + pong(12) + "," + invalid + "," + invalid + "," + error_line(14, -32601, "nope") + "]"}},
      {"batch of notices only", "2025-03-26", "[" + note + "," + note + "]", {}},
      {"empty batch", "2025-03-26", "[]", {invalid}},
      {"batch in 2024-11-05",
       "2024-11-05",
       "[" + ping(15) + R"(,{"jsonrpc":"2.0","id":16,"method":"tools/call","params":{}}])",
       {"[" + pong(15) + "," + error_line(16, -32602, "missing field `name`") + "]"}},
      {"no batches in 2025-06-18", "2025-06-18", "[" + ping(17) + "]", {invalid}},
      {"no batches before the handshake", "", "[" + ping(18) + "]", {invalid}},
      // The echo of a message before the handshake.
      {"long request before the handshake",
       "",
       long_message(kLongRequest),
       {error_line(1, -32600, "expect initialized request, but received: " + long_echo(kLongRequest))}},
      {"long notice before the handshake", "", long_message(kLongNotice), {}},
      // JSON that no document holds: the request keeps its id.
      {"401-digit integer in tool arguments",
       "2025-06-18",
       call_with("20", digits401),
       {error_line(20, -32602, out_of_range)}},
      {"1e400 in tool arguments",
       "2025-06-18",
       call_with(R"("s21")", "1e400"),
       {error_line("s21", -32602, out_of_range)}},
      {"-1e400 in tool arguments", "2025-06-18", call_with("22", "[-1e400]"), {error_line(22, -32602, out_of_range)}},
      {"lone leading surrogate in a string argument",
       "2025-06-18",
       call_with("23", R"("a\ud800")"),
       {error_line(23, -32602, lone)}},
      {"lone trailing surrogate in a string argument",
       "2025-06-18",
       call_with("24", R"("\udc00b")"),
       {error_line(24, -32602, lone)}},
      {"surrogates in the wrong order",
       "2025-06-18",
       call_with("25", R"("\udc00\ud800")"),
       {error_line(25, -32602, lone)}},
      {"leading surrogate before another escape",
       "2025-06-18",
       call_with("26", R"("\ud800\u0041")"),
       {error_line(26, -32602, lone)}},
      {"lone surrogate in a key", "2025-06-18", call_with("27", R"({"\ud800":1})"), {error_line(27, -32602, lone)}},
      {"lone surrogate, then out of range: the first is named",
       "2025-06-18",
       call_with("28", R"(["\ud800",1e400])"),
       {error_line(28, -32602, lone)}},
      {"surrogate pair", "2025-06-18", ping_with(29, R"("\ud83d\ude00")"), {pong(29)}},
      {"big numbers that a double holds",
       "2025-06-18",
       ping_with(30, "[1e308,-1.7e308,1e-400," + repeat("9", 300) + ",18446744073709551616]"),
       {pong(30)}},
      {"unrepresentable in a member nobody reads",
       "2025-06-18",
       R"({"jsonrpc":"2.0","id":31,"method":"ping","x":1e400})",
       {pong(31)}},
      {"unrepresentable id",
       "2025-06-18",
       R"({"jsonrpc":"2.0","id":)" + digits401 + R"(,"method":"ping"})",
       {error_line(nullptr, -32600, unread_id + "number out of range")}},
      {"lone surrogate in the id",
       "2025-06-18",
       R"({"jsonrpc":"2.0","id":"\udfff","method":"ping"})",
       {error_line(nullptr, -32600, unread_id + "lone surrogate in string")}},
      {"lone surrogate in the method",
       "2025-06-18",
       R"({"jsonrpc":"2.0","id":32,"method":"\ud800"})",
       {error_line(32, -32600, "Invalid Request: \"method\" must be a string")}},
      {"notice with unrepresentable params",
       "2025-06-18",
       R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{"x":1e400}})",
       {}},
      {"initialize with a lone surrogate",
       "",
       R"({"jsonrpc":"2.0","id":33,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
       R"("capabilities":{},"clientInfo":{"name":"\ud800","version":"1"}}})",
       {error_line(33, -32602, lone)}},
      {"unrepresentable request before the handshake",
       "",
       R"({"jsonrpc":"2.0","id":34,"method":"tools/list","params":{"x":1e400}})",
       {error_line(34, -32600,
                   R"(expect initialized request, but received: {"jsonrpc":"2.0","id":34,"method":"tools/list",)"
                   R"("params":{"x":null}})")}},
      {"ping before the handshake", "", ping(38), {pong(38)}},
      {"batch with unrepresentable members",
       "2025-03-26",
       "[" + ping(35) + "," + ping_with(36, "1e400") + R"(,{"jsonrpc":"2.0","id":1e400,"method":"ping"},)" +
           R"({"jsonrpc":"2.0","method":"n","params":"\ud800"},)" + ping_with(37, R"("\ud800")") + "]",
       {"[" + pong(35) + "," + error_line(36, -32602, out_of_range) + "," +
        error_line(nullptr, -32600, unread_id + "number out of range") + "," + error_line(37, -32602, lone) + "]"}},
      // Text that is not JSON stays a parse error, also around an unrepresentable value.
      {"open brace", "2025-06-18", "{", {parse}},
      {"cut after the method key", "2025-06-18", R"({"jsonrpc":"2.0","id":1,"method":)", {parse}},
      {"a word", "2025-06-18", "nope", {parse}},
      {"1e400 in a cut message",
       "2025-06-18",
       R"({"jsonrpc":"2.0","id":38,"method":"ping","params":{"x":1e400})",
       {parse}},
      {"lone surrogate before a bad escape", "2025-06-18", ping_with(39, R"("\ud800\uZZZZ")"), {parse}},
      {"lone surrogate and a trailing comma", "2025-06-18", ping_with(40, R"(["\ud800",])"), {parse}},
  };
}

}  // namespace tessarin::mcp::hostile
