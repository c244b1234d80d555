/*
 * Turns a symbol kind into its name by using the enum's numeric value as an array index.
 */
#include "parsing/kind_names.h"

#include <array>

namespace tessarin::parsing {
namespace {

// Order must follow SymbolKind's values: code 2 reads "Class". A missing trailing name would come
// out empty.
constexpr std::array<std::string_view, kSymbolKindCount> kVariantNames = {
    "Function", "Method", "Class", "Struct", "Enum",  "Interface", "Module",  "Constant",
    "Variable", "Type",   "Trait", "Impl",   "Other", "Key",       "Section",
};

}  // namespace

std::string_view symbol_kind_variant_name(SymbolKind kind) {
  const auto code = static_cast<std::size_t>(kind);
  return code < kVariantNames.size() ? kVariantNames[code] : std::string_view{};
}

}  // namespace tessarin::parsing
