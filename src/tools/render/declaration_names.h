// Names read off declaration lines, for languages without a symbol
// extractor and for the name-based summary of a symbol body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarin::tools::render {

// The identifier after the declaration keyword of one trimmed line
// ('pub(super) async fn load(p)' gives 'load'), or none.
std::optional<std::string> extract_declared_name(std::string_view line);

// (name, trimmed line) of every declaration line, in line order.
std::vector<std::pair<std::string, std::string>> fallback_symbol_lines(std::string_view text);

}  // namespace tessarin::tools::render
