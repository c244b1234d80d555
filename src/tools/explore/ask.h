// ask: a question in plain words routed to the one search, read, change or
// explore tool that answers it. The route is chosen by an opening phrase,
// else by the question's shape, else it falls back to explore; questions
// for explore are narrowed against the index first. The answer is a short
// routing header, a blank line and the routed body's answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.h"
#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools {
class ToolCatalogue;
}

namespace tessarin::tools {

enum class SmartQueryRouteKind {
  Callers,               // find_references: name, optional path
  SymbolLookup,          // search_symbols: query, optional kind
  FileLookup,            // search_files: query
  Changes,               // what_changed
  Explanation,           // explore: query
  ExactSymbol,           // get_symbol_context: name
  TraitImplementations,  // find_references: name
  CodeSearch,            // search_text: query
  Dependents,            // find_dependents: path
  Implementations,       // find_references: name
  Fallback,              // explore: query
};

struct SmartQueryRoute {
  SmartQueryRouteKind kind = SmartQueryRouteKind::Fallback;
  std::string value;                 // the name, query or path
  std::optional<std::string> extra;  // Callers: the path; SymbolLookup: the kind
  bool operator==(const SmartQueryRoute&) const = default;
};

struct RouteChoice {
  SmartQueryRoute route;
  bool explicit_phrase = false;  // chosen by an opening phrase
  bool operator==(const RouteChoice&) const = default;
};

// The phrase and shape stages over the normalised question (trimmed, at
// most two leading articles gone); no index is read.
RouteChoice choose_smart_query_route(std::string_view question);

// What an agent would type to repeat the call, e.g.
// find_references(name="x", path="src/a.rs"); values are not escaped.
std::string format_route_invocation(const SmartQueryRoute& route);

// The header lines above the blank line; `original` is the trimmed query
// when an article was stripped from it. `found_nothing`: the routed call
// answered a miss, so the route is not called sure.
std::string format_route_header(const RouteChoice& choice, std::optional<std::string_view> original,
                                bool found_nothing = false);

// The body, for the route and the daemon's route. A cancelled request
// abandons the routed body where that body can stop.
asio::awaitable<std::string> ask(const ToolContext& server, SmartQueryInput input,
                                 runtime::CancellationToken cancel = {});

void install_ask(ToolCatalogue& catalogue);

}  // namespace tessarin::tools
