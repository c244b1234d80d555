// The URL-query readers of the outline and symbol-context endpoints: the
// renderers' query records, or the reason the query was refused.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "tools/read/file_context.h"
#include "tools/read/symbol_context.h"

namespace tessarin::sidecar {

struct QueryRefusal {
  std::string reason;
};

// `path` required, `max_tokens` optional; `sections` is refused: the form
// has no way to carry a list.
std::variant<tools::handlers::OutlineQuery, QueryRefusal> deserialize_outline_query(std::string_view query);

// `name` required; `file`, `path`, `symbol_kind` texts and `symbol_line`
// (unsigned 32-bit) optional. A key present with an empty value is set.
std::variant<tools::handlers::SymbolContextQuery, QueryRefusal> deserialize_symbol_context_query(
    std::string_view query);

}  // namespace tessarin::sidecar
