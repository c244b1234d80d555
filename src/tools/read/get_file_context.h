// get_file_context: the file-context view of one indexed file with a summary
// for very large files, large test modules collapsed, a tip line and the
// session bookkeeping.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools::read_tools {

// The body: the answer text, never a failure.
asio::awaitable<std::string> get_file_context(const ToolContext& server, GetFileContextInput input);

// Collapses test modules with more than 100 "fn" lines below them, unless
// tests are asked for or the outline is named among the sections.
std::string render_file_context_body(std::string_view text, bool include_tests,
                                     const std::optional<std::vector<std::string>>& sections);

// True for a "mod" line's name that opens a test module.
bool is_test_module_name(std::string_view name);

}  // namespace tessarin::tools::read_tools
