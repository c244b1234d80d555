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

// A C or C++ function named as a value, not called: a callback handed to
// another function ("connSetReadHandler(conn, readQueryFromClient)"), stored
// or returned. The reference index records calls only. `declared_locally`
// says whether the file also declares a variable or parameter of the name,
// which such a use may mean instead.
struct ValueUseSites {
  std::vector<DeclarationSite> uses;
  bool declared_locally = false;
};
ValueUseSites function_value_uses(std::string_view content, parsing::LanguageId language, std::string_view name);

}  // namespace tessarin::tools::edit
