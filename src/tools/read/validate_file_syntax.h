// validate_file_syntax: whether one file parses, with the parser's
// diagnostic, from the index or from a parse of the disk content that the
// index never sees.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "live_index/version/store.h"
#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools::read_tools {

// Files above this are not read from disk.
inline constexpr std::uint64_t kSyntaxReadLimit = 104857600;

// The body: the answer text, never a failure.
asio::awaitable<std::string> validate_file_syntax(const ToolContext& server, ValidateFileSyntaxInput input);

// The report lines, joined by line feeds.
std::string format_syntax_report(std::string_view path, const live_index::IndexedFile& file);

// The text after the last "." of the last component, unless that is its
// first character; none for "..", no dot or bytes that are no UTF-8.
std::optional<std::string_view> path_extension(std::string_view path);

}  // namespace tessarin::tools::read_tools
