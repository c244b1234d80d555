// Places that declare a function again beside its definition, which the
// reference index does not record as uses: C and C++ prototypes (forward
// declarations in the file, declarations in headers) and Python stubs
// decorated with @overload. A rename that leaves one of them behind breaks
// the build or the call, so the rename changes or lists each of them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "parsing/model.h"

namespace tessarin::tools::edit {

struct DeclarationSite {
  std::uint32_t offset = 0;  // of the name's first byte
  std::uint32_t line = 0;    // 1-based
};

// The declarations of `name` in `content`, as its parse tree gives them;
// none for other languages or when the parse fails.
std::vector<DeclarationSite> declaration_sites(std::string_view content, parsing::LanguageId language,
                                               std::string_view name);

}  // namespace tessarin::tools::edit
