/*
 * Builds the table of tools and holds the steps their calls share. build_tool_catalogue gives each
 * declared tool a definition and a stub handler, then passes the catalogue to the tool modules. A
 * stub checks the arguments and answers with the index state or an error text, as plain text or,
 * where the tool has a classifier, through run_with_status. That function awaits the body, classes
 * its text, records the usage and wraps the text with its status.
 */
#include "tools/core/tool_catalogue.h"

#include <fmt/format.h>

#include "observability/log.h"
#include "tools/admin/checkpoint_now.h"
#include "tools/admin/health.h"
#include "tools/admin/index_folder.h"
#include "tools/change/change_tools.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_declarations.h"
#include "tools/edit/install.h"
#include "tools/explore/ask.h"
#include "tools/explore/exploration_tools.h"
#include "tools/explore/guidance_tools.h"
#include "tools/read/install.h"
#include "tools/search/search_text.h"
#include "tools/search/search_tools.h"

namespace tessarin::tools {

namespace {
constexpr const char* kLogTarget = "tessarin::tools::tool_catalogue";

// True for a name that is empty, longer than 128 bytes, holds anything but ASCII letters, digits,
// "_", "-" and ".", or starts or ends with "-" or ".". So "get_symbol" passes, while "get symbol"
// and ".health" do not. The empty test must come first, as front() and back() need a character.
bool name_needs_warning(std::string_view n) {
  if (n.empty() || n.size() > 128) return true;
  for (char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    if (!ok) return true;
  }
  return n.front() == '-' || n.front() == '.' || n.back() == '-' || n.back() == '.';
}

}  // namespace

ToolHints hints_for(HintGroup g) {
  switch (g) {
    case HintGroup::ReadOnly:
      // The values follow the field order of ToolHints: read-only, destructive, idempotent, open
      // world. The two left unset have a meaning in MCP only for tools that are not read-only, and
      // tool_definition omits them.
      return {true, std::nullopt, std::nullopt, false};
    case HintGroup::IdempotentUpdate:
      return {false, false, true, false};
    case HintGroup::IdempotentReplace:
      return {false, true, true, false};
    case HintGroup::DestructiveWrite:
      return {false, true, false, false};
    case HintGroup::AdditiveWrite:
      return {false, false, false, false};
  }
  return {};
}

ojson tool_definition(std::string_view name, std::string_view description, const nlohmann::json& input_schema,
                      const ToolHints& hints) {
  ojson d = ojson::object();
  d["name"] = std::string(name);
  d["description"] = std::string(description);
  // Goes through text to turn the sorted-key json into an ordered_json, so the schema's keys stay
  // in sorted order while the outer object keeps insertion order.
  d["inputSchema"] = ojson::parse(input_schema.dump());
  ojson a = ojson::object();
  if (hints.read_only) a["readOnlyHint"] = *hints.read_only;
  if (hints.destructive) a["destructiveHint"] = *hints.destructive;
  if (hints.idempotent) a["idempotentHint"] = *hints.idempotent;
  if (hints.open_world) a["openWorldHint"] = *hints.open_world;
  d["annotations"] = std::move(a);
  return d;
}

nlohmann::json empty_input_schema() {
  return nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}};
}

void ToolCatalogue::add(std::string name, ToolRoute route) {
  if (name_needs_warning(name)) {
    log::warn(kLogTarget,
              fmt::format("Tool name validation warning for \"{}\": Tool registration will proceed, but this may cause "
                          "compatibility issues.",
                          name));
  }
  // Adding a name a second time replaces the whole route, including a body installed earlier.
  routes_.insert_or_assign(std::move(name), std::move(route));
}

// The pointer leads into the map, whose nodes do not move when other tools are added. A later
// set_handler or set_body shows through it.
const ToolRoute* ToolCatalogue::find(std::string_view name) const {
  auto it = routes_.find(name);
  return it == routes_.end() ? nullptr : &it->second;
}

bool ToolCatalogue::set_handler(std::string_view name, ToolHandler handler) {
  // Finds only names already added, so add has to run before this for the same tool.
  auto it = routes_.find(name);
  if (it == routes_.end()) return false;
  it->second.handler = std::move(handler);
  return true;
}

bool ToolCatalogue::set_body(std::string_view name, ToolBody body) {
  auto it = routes_.find(name);
  if (it == routes_.end()) return false;
  it->second.body = std::move(body);
  return true;
}

ojson ToolCatalogue::definitions() const {
  auto a = ojson::array();
  for (const auto& [name, route] : routes_) a.push_back(route.definition);
  return a;
}

bool tool_reads_index(std::string_view name) {
  // A list of exceptions: a tool not named here counts as reading the index and gets the index
  // state check.
  return !(name == "health" || name == "health_compact" || name == "index_folder" || name == "checkpoint_now" ||
           name == "context_inventory" || name == "validate_file_syntax");
}

std::string pending_tool_text(const ToolContext& server, std::string_view name) {
  // Without an index source the state check is skipped and the error text below is the answer.
  if (tool_reads_index(name) && server.index) {
    if (auto t = index_not_ready_text(server.index->index_status())) return *t;
  }
  return fmt::format("Error: tool `{}` is not available in this build yet.", name);
}

RpcError deserialize_error(const record::json::ReadError& e) {
  return RpcError{kInvalidParams, "failed to deserialize parameters: " + e.full(), std::nullopt};
}

Classifier classifier_for(std::string_view n) {
  using namespace result_status;
  if (n == "get_symbol") return classify_get_symbol;
  if (n == "get_symbol_context") return classify_get_symbol_context;
  // Classifier is a plain function pointer, so this lambda cannot capture the call's path and
  // passes an empty one. A caller that has the path can use the run_with_status overload taking a
  // std::function.
  if (n == "get_file_content") return [](std::string_view text) { return classify_get_file_content(text, {}); };
  if (n == "search_symbols") return classify_search_symbols;
  if (n == "search_text") return classify_search_text;
  if (n == "search_files") return classify_search_files;
  if (n == "find_references") return classify_find_references;
  return nullptr;
}

asio::awaitable<ojson> run_with_status(const ToolContext& server, std::string tool_name, Classifier classify,
                                       std::function<asio::awaitable<std::string>()> body) {
  // The named std::function selects the other overload; passing the bare pointer on would call
  // this one again without end.
  std::function<result_status::OutcomeClass(std::string_view)> by_text = classify;
  co_return co_await run_with_status(server, std::move(tool_name), std::move(by_text), std::move(body));
}

asio::awaitable<ojson> run_with_status(const ToolContext& server, std::string tool_name,
                                       std::function<result_status::OutcomeClass(std::string_view)> classify,
                                       std::function<asio::awaitable<std::string>()> body) {
  auto start = std::chrono::steady_clock::now();
  std::string text = co_await body();
  // Class and size are both taken before the text is moved into the result. If the body throws,
  // neither analytics nor an envelope is produced.
  auto outcome = classify(text);
  record_call_analytics(server, tool_name, text.size(), start, outcome);
  co_return result_status::tool_result_with_status(std::move(text), outcome);
}

void record_call_analytics(const ToolContext& server, std::string_view tool_name, std::size_t answer_bytes,
                           std::chrono::steady_clock::time_point start, result_status::OutcomeClass outcome) {
  auto now = std::chrono::steady_clock::now();
  auto elapsed = now > start ? now - start : std::chrono::steady_clock::duration::zero();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Only the part below a second is left, so it fits 32 bits: 2.5 s becomes 2 seconds and
  // 500000000 nanoseconds.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  // Analytics are optional; without them the call is answered the same way.
  if (server.analytics) {
    analytics::record_tool_call_analytics(*server.analytics, tool_name, answer_bytes,
                                          static_cast<std::uint64_t>(secs.count()),
                                          static_cast<std::uint32_t>(nanos.count()), outcome);
  }
}

ToolCatalogue build_tool_catalogue() {
  ToolCatalogue cat;
  for (const auto& t : tool_declarations()) {
    std::string name(t.name);
    // Copied, like the name, so the handler does not refer back to the loop's declaration.
    auto read_arguments = t.read_arguments;
    // This is a coroutine lambda: its captures live in the stored handler, not in the coroutine
    // frame, so the handler and the server context must both outlive a running call.
    ToolHandler handler = [name, read_arguments](const ToolContext& server,
                                                 ToolCall call) -> asio::awaitable<RpcOutcome> {
      // Runs before the index check, so malformed arguments give error -32602 whatever state the
      // index is in.
      if (read_arguments) {
        if (auto e = read_arguments(call.arguments)) co_return deserialize_error(*e);
      }
      auto text_for = [&server, &name]() { return pending_tool_text(server, name); };
      if (auto classify = classifier_for(name)) {
        std::string text = text_for();
        // Holds its own copy of the text, and run_with_status keeps the function in its frame
        // until the await is done.
        std::function<asio::awaitable<std::string>()> body = [text]() -> asio::awaitable<std::string> { co_return text; };
        co_return co_await run_with_status(server, name, classify, std::move(body));
      }
      co_return result_status::plain_text_result(text_for());
    };
    cat.add(name, ToolRoute{tool_definition(name, t.description, *t.input_schema(), hints_for(t.hints)),
                            std::move(handler)});
  }
  // Tool modules install their bodies here, one call each.
  read_tools::install_read_tools(cat);
  // These calls follow the loop because set_handler and set_body return false for a name without a
  // route.
  install_search_tools(cat);
  install_text_and_file_search_tools(cat);
  install_checkpoint_now(cat);
  install_index_folder(cat);
  tools::install_exploration_tools(cat);
  install_health_tools(cat);
  install_change_tools(cat);
  tools::install_ask(cat);
  edit_tools::install_edit_tools(cat);
  tools::install_guidance_tools(cat);
  return cat;
}

}  // namespace tessarin::tools
