#include "tools/edit/forwarding.h"

#include <filesystem>
#include <utility>

#include "parsing/reparse_scope.h"

namespace tessarin::tools::edit_tools {

namespace {

// A relative working_directory names a folder from this session's working
// folder, as a local run resolves it. The daemon's working folder is that
// of the session that started it, so the name travels absolute.
void anchor_working_directories(nlohmann::ordered_json& j, const std::filesystem::path& base) {
  if (j.is_array()) {
    for (auto& e : j) anchor_working_directories(e, base);
    return;
  }
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() != "working_directory" || !it->is_string()) {
      anchor_working_directories(*it, base);
      continue;
    }
    const std::filesystem::path named(it->get<std::string>());
    if (!named.empty() && named.is_relative()) *it = (base / named).string();
  }
}

}  // namespace

asio::awaitable<std::optional<std::string>> forward_edit_call(const ToolContext& server, std::string_view tool_name,
                                                              const std::function<nlohmann::ordered_json()>& serialize,
                                                              ProxyDeadlines deadlines) {
  if (!holds_daemon_session(server)) co_return std::nullopt;
  // With a key the daemon replays a repeated call from its store; without
  // one a second send could apply the edit twice.
  ReplaySafety safety = ReplaySafety::unsafe_edit;
  std::function<std::string()> body = [&serialize, &safety] {
    nlohmann::ordered_json params = serialize();
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    if (!ec) anchor_working_directories(params, here);
    if (auto key = params.find("idempotency_key"); key != params.end() && !key->is_null())
      safety = ReplaySafety::safe;
    return params.dump();
  };
  // The safety is known only once the body is built; proxy_call builds it
  // before its first send.
  std::string text;
  try {
    text = body();
  } catch (const std::exception& e) {
    co_return "Daemon proxy serialization failed: " + std::string(e.what());
  }
  const std::function<std::string()> sent = [&text] { return text; };
  co_return co_await proxy_call(server, tool_name, sent, safety, deadlines);
}

asio::awaitable<std::string> run_edit_body(const ToolContext& server, std::string_view tool_name,
                                           std::function<nlohmann::ordered_json()> serialize,
                                           std::function<std::string()> local) {
  if (std::optional<std::string> answer = co_await forward_edit_call(server, tool_name, serialize)) {
    co_return std::move(*answer);
  }
  // The edit's parses of one file (its string lines, the written text's
  // entry) share one tree: only the first parses the whole file.
  std::function<std::string()> scoped = [local = std::move(local)] {
    const parsing::ReparseScope trees;
    return local();
  };
  co_return co_await read_tools::run_blocking(server, std::move(scoped));
}

}  // namespace tessarin::tools::edit_tools
