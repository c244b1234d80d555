// Per-symbol hashes of one version of a source file, for symbol diffs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarin::parsing {

// (name, sha256 hex of the symbol node's bytes) per symbol, in symbol order.
// Nothing when `path`'s extension names no source language or the parse
// fails in any way. Only the extension of `path` is used.
std::optional<std::vector<std::pair<std::string, std::string>>> symbol_content_hashes(
    std::string_view path, std::string_view text);

}  // namespace tessarin::parsing
