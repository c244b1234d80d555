// investigation_suggest: what to load next, from what the session has
// fetched (its inventory) against the serving index version: project
// symbols that loaded bodies call but the session has not loaded, else the
// symbols answers only listed, else general advice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.h"
#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::live_index {
struct LiveIndex;
}

namespace tessarin::tools {
class SessionInventory;
}

namespace tessarin::tools {

struct UnloadedCallee {
  std::string path;  // the callee's smallest defining path
  std::string name;
  std::string_view reason;
  bool operator==(const UnloadedCallee&) const = default;
};

// False under the folders that hold no project source (docs, build output,
// vendored code, tool state).
bool is_candidate_source_path(std::string_view path);
// Names so generic (new, len, unwrap, ...) that a call says nothing about
// which definition it reaches; ASCII case folded.
bool is_common_callee_name(std::string_view name);
// `lowered_focus` is already ASCII lower-cased.
bool matches_investigation_focus(std::string_view lowered_focus, const UnloadedCallee& callee);

// The answer for one serving version and the inventory as it is now.
std::string analyze_session_context(const live_index::LiveIndex& index, const SessionInventory& inventory,
                                    std::optional<std::string_view> focus);

// The body, for the route and the daemon's route.
asio::awaitable<std::string> investigation_suggest(const ToolContext& server, InvestigationInput input);

}  // namespace tessarin::tools
