// Input lines that once broke the stdio session, with the exact answer
// lines each must get. Shared by the in-process transcript test and the
// driver of the built executable.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessarin::mcp::hostile {

struct Case {
  const char* name;
  // The protocol version the handshake agreed on; "" for no handshake.
  const char* version;
  std::string line;
  std::vector<std::string> answers;  // in order; none for no answer line
};

inline std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

inline std::string error_line(const nlohmann::ordered_json& id, int code, const std::string& message) {
  nlohmann::ordered_json j = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  return j.dump();
}

inline std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
inline std::string pong(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"; }

// A message whose text opens `depth` levels: an object and a params
// object around depth - 2 arrays.
inline std::string ping_nested(int id, int depth) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"x":)" +
         repeat("[", depth - 2) + repeat("]", depth - 2) + "}}";
}

// A message with a long text of two-byte characters after `prefix`, and
// its echo: cut after 200 characters, never inside one.
inline const std::string kLongRequest = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"t":")";
inline const std::string kLongNotice = R"({"jsonrpc":"2.0","method":"n","params":{"t":")";
inline std::string long_message(const std::string& prefix) { return prefix + repeat("\xC3\xA9", 1000) + "\"}}"; }
inline std::string long_echo(const std::string& prefix) {
  return prefix + repeat("\xC3\xA9", 200 - prefix.size()) + "\xE2\x80\xA6";
}

inline std::vector<Case> cases() {
  const std::string deep = error_line(nullptr, -32700, "Parse error: nested deeper than 128 levels");
  const std::string nul = error_line(nullptr, -32700, "Parse error: NUL byte in message");
  const std::string invalid = error_line(nullptr, -32600, "Invalid Request");
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/whatever"})";
  using std::string_literals::operator""s;
  return {
      // Nesting: refused before any tree is built.
      {"deep tool name", "2025-06-18",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)" + repeat("[", 23449) +
           repeat("]", 23449) + "}}",
       {deep}},
      {"deep tool arguments", "2025-06-18",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_symbol","arguments":)" +
           repeat(R"({"a":)", 30000) + "1" + repeat("}", 30000) + "}}",
       {deep}},
      {"deep before the handshake", "", R"({"jsonrpc":"2.0","id":3,"method":"ping","params":)" +
                                            repeat("[", 60000) + repeat("]", 60000) + "}",
       {deep}},
      {"deep ping", "2025-06-18", ping_nested(4, 106000), {deep}},
      {"128 levels are served", "2025-06-18", ping_nested(5, 128), {pong(5)}},
      {"129 levels are refused", "2025-06-18", ping_nested(6, 129), {deep}},
      {"brackets inside strings", "2025-06-18",
       R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"x":"\")" + repeat("[", 300) + R"(\\"}})",
       {pong(7)}},
      // NUL bytes.
      {"NUL between two messages", "2025-06-18", ping(8) + "\0"s + ping(9), {nul}},
      {"NUL before garbage", "2025-06-18", ping(10) + "\0]]]not json"s, {nul}},
      // Batches, where the agreed version has them.
      {"batch of one", "2025-03-26", "[" + ping(11) + "]", {"[" + pong(11) + "]"}},
      {"batch of requests, notices and junk", "2025-03-26",
       "[" + ping(12) + "," + note + ",7,[" + ping(13) + R"(],{"jsonrpc":"2.0","id":14,"method":"nope"}])",
       {"[" + pong(12) + "," + invalid + "," + invalid + "," + error_line(14, -32601, "nope") + "]"}},
      {"batch of notices only", "2025-03-26", "[" + note + "," + note + "]", {}},
      {"empty batch", "2025-03-26", "[]", {invalid}},
      {"batch in 2024-11-05", "2024-11-05",
       "[" + ping(15) + R"(,{"jsonrpc":"2.0","id":16,"method":"tools/call","params":{}}])",
       {"[" + pong(15) + "," + error_line(16, -32602, "missing field `name`") + "]"}},
      {"no batches in 2025-06-18", "2025-06-18", "[" + ping(17) + "]", {invalid}},
      {"no batches before the handshake", "", "[" + ping(18) + "]", {invalid}},
      // The echo of a message before the handshake.
      {"long request before the handshake", "", long_message(kLongRequest),
       {error_line(1, -32600, "expect initialized request, but received: " + long_echo(kLongRequest))}},
      {"long notice before the handshake", "", long_message(kLongNotice), {}},
  };
}

}  // namespace tessarin::mcp::hostile
