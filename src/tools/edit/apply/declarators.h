// One variable of a declaration that names several ("int a = 1, b = 2;"),
// where the index records every variable with the whole declaration's range
// (Java fields): the bytes a delete of that one variable takes, so that the
// others stay declared.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "parsing/model.h"

namespace tessarin::tools::edit {

// [start, end) of the variable's declarator with one comma: the first takes
// the comma after it (up to the next declarator), any other the comma
// before it. None when the declaration names one variable, the symbol is no
// such variable, or the language records its variables apart.
std::optional<std::pair<std::uint32_t, std::uint32_t>> own_declarator_cut(std::string_view content,
                                                                          const parsing::SymbolRecord& symbol,
                                                                          parsing::LanguageId language);

}  // namespace tessarin::tools::edit
