#include "parsing/languages/languages.h"

namespace tessarin::parsing {

// Not written yet: records nothing.
void extract_rust_symbols(TSNode /*node*/, std::string_view /*text*/, std::uint32_t /*depth*/,
                          std::uint32_t& /*sort_order*/, std::vector<SymbolRecord>& /*symbols*/) {}

}  // namespace tessarin::parsing
