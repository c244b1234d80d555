// Which types implement a trait, interface or base, and which of those a
// type implements, from the implements references: their name is the
// implemented side, their qualified name the implementing type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/version/store.h"

namespace tessarin::live_index {

struct ImplementationEntry {
  std::string trait_name;
  std::string type_name;
  std::string path;
  std::uint64_t line = 0;  // 1-based
  bool operator==(const ImplementationEntry&) const = default;
};

// The name an implements text stands for: generic arguments, a leading "&",
// lifetime, "mut" or "dyn", and path qualifiers removed ("fmt::Debug" and
// "HirDisplay<'db>" give Debug and HirDisplay; "io::Cursor<T>" gives Cursor).
std::string implemented_base_name(std::string_view text);

// Names are compared by their base names. Direction "trait" matches the implemented side, "type" the implementing
// type; any other word (or none) either. Sorted by trait, then type.
std::vector<ImplementationEntry> find_implementations(const LiveIndex& index, std::string_view name,
                                                      std::optional<std::string_view> direction);

}  // namespace tessarin::live_index
