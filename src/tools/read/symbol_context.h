// Where a symbol is used, in a few hundred bytes: its references grouped by
// file, each with its line and enclosing function, under the provenance
// footer. Served to the sidecar's hooks and to get_symbol_context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/read/file_context.h"

namespace tessarin::tools::handlers {

struct SymbolContextQuery {
  std::string name;
  std::optional<std::string> file;         // only hits in this file are shown
  std::optional<std::string> path;         // the defining file: path-constrained lookup
  std::optional<std::string> symbol_kind;  // with path only
  std::optional<std::uint32_t> symbol_line;  // 1-based, with path only
  // The caller cuts the whole answer to a token budget afterwards, so the
  // list is not complete as served.
  bool cut_after = false;
};

// Never fails: with `path`, the resolver's message is the whole answer.
std::string render_symbol_context(const SidecarState& state, const SymbolContextQuery& query, bool show_saved_line,
                                  bool count_fire);

}  // namespace tessarin::tools::handlers
