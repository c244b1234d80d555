// The answer of a symbol-level tool asked about a file that the index keeps
// as metadata only or skipped: which file, and why it was not parsed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "live_index/version/store.h"

namespace tessarin::tools::read_tools {

// None for an indexed file, a file admitted for parsing, a path outside the
// root, a folder or a missing file; else the whole Tier 2 or Tier 3 answer.
std::optional<std::string> admission_tier_notice(const live_index::LiveIndex& index,
                                                 const std::optional<std::filesystem::path>& repository_root,
                                                 std::string_view tool_name, std::string_view requested_path,
                                                 std::string_view symbol_name);

}  // namespace tessarin::tools::read_tools
