// Indexed paths by file name, ignoring ASCII case.
#pragma once

#include <string_view>
#include <vector>

#include "live_index/version/store.h"

namespace tessarin::live_index::search {

// The paths listed under the ASCII-lower-cased `name` in the file-name map,
// in the map's order; the views point into the index's path atoms.
std::vector<std::string_view> lookup_paths_by_name(const LiveIndex& index, std::string_view name);

}  // namespace tessarin::live_index::search
