// inspect_match: one line of an indexed file with the lines around it, the
// symbols that contain it and the symbols at its nesting level.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "live_index/version/store.h"
#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools::read_tools {

// The body: the answer text, never a failure.
asio::awaitable<std::string> inspect_match(const ToolContext& server, InspectMatchInput input);

// The answer for one file of the index (not found is the caller's).
std::string render_inspect_match(const live_index::IndexedFile& file, const InspectMatchInput& input);

// Among the symbols containing the 0-based row, the deepest; the later one
// in the list between equal depths.
const parsing::SymbolRecord* enclosing_symbol(std::span<const parsing::SymbolRecord> symbols, std::uint32_t row);

// One containing symbol per depth (the first met, replaced only by a strictly
// narrower one), ascending depth, then stably by start row.
std::vector<const parsing::SymbolRecord*> scope_chain(std::span<const parsing::SymbolRecord> symbols,
                                                      std::uint32_t row);

}  // namespace tessarin::tools::read_tools
