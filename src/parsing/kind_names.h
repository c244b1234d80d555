// The names of the symbol kinds' values, for answers that show a kind as
// such rather than by its short display word.
#pragma once

#include <string_view>

#include "parsing/model.h"

namespace tessarin::parsing {

// "Function", "Method", "Class", ... "Section"; empty past the last kind.
std::string_view symbol_kind_variant_name(SymbolKind kind);

}  // namespace tessarin::parsing
