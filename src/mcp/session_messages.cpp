#include "mcp/session_messages.h"

#include <fmt/format.h>

#include "common/text.h"
#include "mcp/dispatch.h"
#include "mcp/stdio_server.h"
#include "observability/log.h"
#include "record/json_value.h"

namespace tessarin::mcp {

namespace {
constexpr const char* kLogTarget = "tessarin::tools::stdio";

std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

bool valid_id(const ojson& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

RpcOutcome unreadable_params(const std::string& reason) {
  return rpc_error(kInvalidParams, "invalid params: " + reason);
}

// nlohmann refuses numbers beyond a double and lone surrogate escapes, yet
// such text is JSON: read it once more, keeping what can be read, so that
// the request is answered under its own id rather than with a parse error.
DecodedLine decode_unrepresentable(std::string_view line) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";  // nlohmann skips it too
  if (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  std::vector<record::json::Unrepresentable> found;
  auto read = record::json::parse_json_text_tolerant(line, found);
  if (!read || found.empty()) return RpcError{kParseError, "Parse error", {}};
  DecodedMessage out{record::json::to_json(*read), {}};
  bool batch = out.doc.is_array();
  out.unread.resize(batch ? out.doc.size() : 1);
  std::size_t depth = batch ? 1 : 0;  // where the member name stands in a path
  for (const auto& f : found) {
    // A message that is itself unrepresentable is null now, an invalid request.
    if (f.path.size() <= depth) continue;
    Unread& u = out.unread[batch ? std::stoul(f.path[0]) : 0];
    const std::string& member = f.path[depth];
    if (member == "id" && !u.id) u.id = f.reason;
    if (member == "params" && !u.params) u.params = f.reason;
  }
  return out;
}

// Byte length of the first `chars` characters of the UTF-8 text `s`.
std::size_t prefix_of_characters(std::string_view s, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool starts_character = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (starts_character && seen++ == chars) return i;
  }
  return s.size();
}
}  // namespace

DecodedLine decode_message_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (blank(line)) return std::monostate{};
  // The JSON reader would stop at a NUL and take what stands before it.
  if (line.find('\0') != std::string_view::npos) return RpcError{kParseError, "Parse error: NUL byte in message", {}};
  if (!text::is_valid_utf8(line)) return RpcError{kParseError, "Parse error: invalid UTF-8", {}};
  // Deep documents would make every later step over the tree recurse; many
  // values within the line limit, a tree many times the line.
  switch (record::json::json_bounds(line, record::json::kMaxNesting, kMaxMessageValues)) {
    case record::json::JsonBound::TooDeep:
      return RpcError{
          kParseError, fmt::format("Parse error: nested deeper than {} levels", record::json::kMaxNesting), {}};
    case record::json::JsonBound::TooManyValues:
      return RpcError{kParseError, "Parse error: message too large", {}};
    case record::json::JsonBound::Within:
      break;
  }
  ojson msg = ojson::parse(line, nullptr, false);
  if (msg.is_discarded()) return decode_unrepresentable(line);
  return DecodedMessage{std::move(msg), {}};
}

std::string echo_message(const ojson& msg) {
  std::string text = dump(msg);
  std::size_t cut = prefix_of_characters(text, kEchoedCharacters);
  if (cut == text.size()) return text;
  text.resize(cut);
  return text + "\u2026";
}

struct McpSession::Batch {
  std::mutex mu;
  std::vector<std::string> answers;  // one per member; empty: no answer
  std::size_t open = 1;              // requests still running, plus the reader
};

void McpSession::handle_line(std::string_view raw) {
  auto decoded = decode_message_line(raw);
  if (std::holds_alternative<std::monostate>(decoded)) return;
  if (auto* e = std::get_if<RpcError>(&decoded)) {
    write(nullptr, *e);
    return;
  }
  const auto& message = std::get<DecodedMessage>(decoded);
  const ojson& msg = message.doc;
  if (msg.is_array()) {
    bool batches = false;
    {
      std::lock_guard lock(mu_);
      batches = phase_ != Phase::AwaitInitialize && protocol_has_batches(protocol_version_);
    }
    if (batches && !msg.empty()) {
      handle_batch(message);
    } else {
      write(nullptr, rpc_error(kInvalidRequest, "Invalid Request"));
    }
    return;
  }
  handle_message(msg, message.unread.empty() ? Unread{} : message.unread[0], Reply{});
}

void McpSession::handle_batch(const DecodedMessage& batch) {
  Reply to{std::make_shared<Batch>(), 0};
  to.batch->answers.resize(batch.doc.size());
  for (const auto& member : batch.doc) {
    handle_message(member, to.slot < batch.unread.size() ? batch.unread[to.slot] : Unread{}, to);
    ++to.slot;
  }
  release(to);
}

void McpSession::answer(const Reply& to, const ojson& id, const RpcOutcome& outcome) {
  if (!to.batch) {
    write(id, outcome);
    return;
  }
  std::string line = encode_response(id, outcome);
  std::lock_guard lock(to.batch->mu);
  to.batch->answers[to.slot] = std::move(line);
}

void McpSession::hold(const Reply& to) {
  if (!to.batch) return;
  std::lock_guard lock(to.batch->mu);
  ++to.batch->open;
}

void McpSession::release(const Reply& to) {
  if (!to.batch) return;
  std::string line;
  {
    std::lock_guard lock(to.batch->mu);
    if (--to.batch->open != 0) return;
    for (const auto& a : to.batch->answers) {
      if (a.empty()) continue;
      line += line.empty() ? '[' : ',';
      line += a;
    }
  }
  // A batch of notifications only is answered with nothing at all.
  if (!line.empty()) write_(line + ']');
}

void McpSession::handle_message(const ojson& msg, const Unread& unread, const Reply& to) {
  if (!msg.is_object()) {
    answer(to, nullptr, rpc_error(kInvalidRequest, "Invalid Request"));
    return;
  }
  auto id_it = msg.find("id");
  bool has_id = id_it != msg.end();
  ojson id = has_id && valid_id(*id_it) ? *id_it : ojson(nullptr);
  auto version = msg.find("jsonrpc");
  if (version == msg.end() || !version->is_string() || version->get<std::string>() != "2.0") {
    answer(to, id, rpc_error(kInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\""));
    return;
  }
  auto method_it = msg.find("method");
  if (method_it == msg.end()) {
    if (has_id && (msg.contains("result") || msg.contains("error"))) {
      // We send no requests, so a response has nothing to answer.
      log::debug(kLogTarget, "ignoring a response from the client");
      return;
    }
    answer(to, id, rpc_error(kInvalidRequest, "Invalid Request: missing \"method\""));
    return;
  }
  if (!method_it->is_string()) {
    if (has_id) answer(to, id, rpc_error(kInvalidRequest, "Invalid Request: \"method\" must be a string"));
    return;
  }
  std::string method = method_it->get<std::string>();
  std::optional<ojson> params;
  if (auto p = msg.find("params"); p != msg.end()) params = *p;
  if (has_id && unread.id) {
    answer(to, nullptr, rpc_error(kInvalidRequest, "Invalid Request: \"id\" cannot be read: " + *unread.id));
    return;
  }
  if (has_id && !valid_id(*id_it)) {
    answer(to, nullptr, rpc_error(kInvalidRequest, "Invalid Request: \"id\" must be a string or an integer"));
    return;
  }

  std::unique_lock lock(mu_);
  if (!has_id) {
    // A notification: no answer, whatever happens.
    if (phase_ == Phase::AwaitInitialized && method == "notifications/initialized") {
      phase_ = Phase::Running;
      lock.unlock();
      log::info(kLogTarget, "client initialized");
      return;
    }
    if (phase_ != Phase::Running) {
      lock.unlock();
      log::warn(kLogTarget, phase_ == Phase::AwaitInitialize
                                ? fmt::format("expect initialized request, but received: {}", echo_message(msg))
                                : fmt::format("expect initialized notification, but received: {}", echo_message(msg)));
      return;
    }
    if (method == "notifications/cancelled") {
      // Unreadable params are null in place: an unreadable requestId matches nothing.
      const ojson* rid = nullptr;
      if (params && params->is_object()) {
        if (auto r = params->find("requestId"); r != params->end()) rid = &*r;
      }
      if (rid != nullptr && valid_id(*rid)) {
        std::string key = dump(*rid);
        for (auto& [seq, entry] : tokens_) {
          if (entry.first == key) entry.second.cancel();
        }
      }
      return;
    }
    return;
  }

  // A running session serves every request. A ping is answered in every
  // phase: a client may send one before its handshake is done, and its
  // answer is always the empty result.
  if (phase_ == Phase::Running || method == "ping") {
    lock.unlock();
    if (unread.params) {
      answer(to, id, unreadable_params(*unread.params));
      return;
    }
    start_request(std::move(id), std::move(method), std::move(params), to);
    return;
  }
  switch (phase_) {
    case Phase::AwaitInitialize: {
      if (method != "initialize") {
        lock.unlock();
        answer(to, id,
               rpc_error(kInvalidRequest,
                         fmt::format("expect initialized request, but received: {}", echo_message(msg))));
        return;
      }
      if (unread.params) {
        lock.unlock();
        answer(to, id, unreadable_params(*unread.params));
        return;
      }
      std::optional<std::string> requested;
      if (params && params->is_object()) {
        if (auto v = params->find("protocolVersion"); v != params->end() && v->is_string()) {
          requested = v->get<std::string>();
        }
      }
      if (!requested) {
        lock.unlock();
        answer(to, id, rpc_error(kInvalidParams, "missing field `protocolVersion`"));
        return;
      }
      client_params_ = params;
      protocol_version_ = negotiate_protocol_version(*requested);
      phase_ = Phase::AwaitInitialized;
      std::string version = protocol_version_;
      lock.unlock();
      answer(to, id, initialize_result(version));
      return;
    }
    case Phase::AwaitInitialized:
      lock.unlock();
      answer(to, id,
             rpc_error(kInvalidRequest,
                       fmt::format("expect initialized notification, but received: {}", echo_message(msg))));
      return;
    case Phase::Running:
      return;  // served above
  }
}

}  // namespace tessarin::mcp
