// Which lines of a text begin inside a string literal, as the language's
// parse tree sees them. Re-indenting such a line would change the string's
// value, so the edit operations leave them as they are.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "parsing/model.h"

namespace tessarin::tools::edit {

// One flag per line of content[from..to) (lines split at "\n", the first
// line being the one that holds `from`): true when the line's first byte
// lies inside a string literal that opened on an earlier line. All false
// when the language has no grammar or the parse fails.
std::vector<bool> lines_inside_strings(std::string_view content, std::uint32_t from, std::uint32_t to,
                                       parsing::LanguageId language);

}  // namespace tessarin::tools::edit
