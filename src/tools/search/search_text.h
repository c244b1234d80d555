// The search_text tool: literal, OR-term, regex (also auto-detected, with
// the doubled-backslash retry) and structural searches, answered grouped by
// file with enclosing symbols, callers and a provenance block.
#pragma once

#include <string>
#include <variant>

#include "live_index/search/records.h"
#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools {
class ToolCatalogue;
}

namespace tessarin::tools::search_tools {

asio::awaitable<std::string> search_text(const ToolContext& server, SearchTextInput input);
// The same, with a structural search stopping once `cancel` trips.
asio::awaitable<std::string> search_text_until_cancelled(const ToolContext& server, SearchTextInput input,
                                                         runtime::CancellationToken cancel);

// The engine options of a call, or the unknown-language text.
std::variant<live_index::search::TextSearchOptions, std::string> build_text_search_options(
    const SearchTextInput& input);

}  // namespace tessarin::tools::search_tools

namespace tessarin::tools {

// Swaps the pending stubs of search_text and search_files for their bodies.
void install_text_and_file_search_tools(ToolCatalogue& catalogue);

}  // namespace tessarin::tools
