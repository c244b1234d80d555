/*
 * Supplies the steps a search tool body is built from: load an index version, gate on its state,
 * forward the call to a daemon, and record the size of the answer. A version is a shared pointer
 * to a const index, so a body keeps a steady view while it holds one, and a later load may return
 * another.
 */
#include "tools/search/frame.h"

#include "tools/core/daemon_proxy.h"

#include "analytics/token_stats.h"
#include "live_index/build/circuit_breaker.h"
#include "live_index/version/shared_index.h"
#include "tools/core/index_state.h"
#include "tools/core/session_inventory.h"

namespace tessarin::tools::search_tools {

IndexVersion load_current_index(const ToolContext& server, MapsNeeded needed) {
  if (server.shared_index) {
    return needed == MapsNeeded::All ? live_index::load_live_index(*server.shared_index)
                                     : live_index::load_live_index_before_ref_maps(*server.shared_index);
  }
  // Built once, on the first call without an index, and then shared by such callers, so the result
  // can be dereferenced without a null test.
  static const IndexVersion empty = std::make_shared<const live_index::LiveIndex>(live_index::new_empty_live_index());
  return empty;
}

std::variant<IndexVersion, std::string> load_gated_index(const ToolContext& server, MapsNeeded needed) {
  // The server's status goes first because the states derived below are only Empty, Degraded and
  // Ready; a build still running can be reported only from here.
  if (server.index) {
    if (auto refusal = index_not_ready_text(server.index->index_status())) return *refusal;
  }
  IndexVersion index = load_current_index(server, needed);
  IndexStatus own;
  // Emptiness is tested before the breaker, so an empty version with a tripped breaker reports
  // Empty.
  if (index->is_empty) {
    own.state = IndexState::Empty;
  } else if (index->circuit_breaker.tripped) {
    own.state = IndexState::Degraded;
    own.degraded_reason = live_index::circuit_breaker_summary(index->circuit_breaker);
  } else {
    own.state = IndexState::Ready;
  }
  if (auto refusal = index_not_ready_text(own)) return *refusal;
  return index;
}

void insert_max_tokens_param(nlohmann::json& params, std::optional<std::uint64_t> max_tokens) {
  params["max_tokens"] = max_tokens ? nlohmann::json(*max_tokens) : nlohmann::json(nullptr);
}

asio::awaitable<ProxyOutcome> proxy_forwarded_call(const ToolContext& server, std::string_view tool_name,
                                                   const std::function<nlohmann::json()>& params) {
  if (!holds_daemon_session(server)) co_return std::nullopt;
  // Serialising is deferred until the proxy asks for the body. The lambda refers to `params`,
  // which must therefore stay alive until the await finishes.
  const std::function<std::string()> body = [&params] { return params().dump(); };
  co_return co_await proxy_call(server, tool_name, body);
}

void record_answer_tokens(const ToolContext& server, std::string_view tool_name, std::uint64_t answer_bytes,
                          std::optional<std::uint64_t> naive_tokens) {
  // Savings need a naive size to compare with; the inventory counter is updated without one.
  if (naive_tokens && server.token_stats)
    analytics::record_read_savings(*server.token_stats, tool_name, answer_bytes, *naive_tokens);
  if (server.session_inventory) server.session_inventory->record_tool_tokens(tool_name, inventory_tokens(answer_bytes));
}

}  // namespace tessarin::tools::search_tools
