// The custom types one definition relies on, resolved to their top-level
// definitions and followed two levels further, at most 15 of them.
#pragma once

#include <string_view>
#include <vector>

#include "live_index/relations/context_bundle.h"
#include "live_index/version/store.h"

namespace tessarin::live_index {

inline constexpr std::size_t kMaxTypeDependencies = 15;

// `name` is the requested name, left out of the direct names only. Sorted by
// depth, then name.
std::vector<TypeDependency> walk_type_dependencies(const LiveIndex& index, const IndexedFile& file,
                                                   const parsing::SymbolRecord& symbol, std::string_view name);

}  // namespace tessarin::live_index
