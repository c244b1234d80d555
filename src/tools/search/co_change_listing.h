// The co-change listing of search_files `changed_with`: the files that
// changed together with one file in the published git history.
#pragma once

#include <string>
#include <string_view>

#include "live_index/version/shared_index.h"

namespace tessarin::tools::search_tools {

// The whole answer, deprecation warning included. `path` is looked up
// exactly as written; `index` gives the parse states.
std::string render_co_change_listing(const live_index::GitTemporalIndex& state, std::string_view path,
                                     const live_index::LiveIndex& index);

}  // namespace tessarin::tools::search_tools
