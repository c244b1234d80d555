// The two filters the explore answer applies: generic names stay out of
// the symbol list unless they rank near the top, and code lines that say
// nothing are skipped.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "tools/explore/records.h"

namespace tessarin::tools::explore_steps {

bool is_distinctive_identifier(std::string_view name, bool has_score, float relative_score);

// The next record from `cursor` on whose text is meaningful, or null at
// the end; the cursor moves past every record looked at.
const ExploreCodeLine* next_meaningful_line(const std::vector<ExploreCodeLine>& lines, std::size_t& cursor);

}  // namespace tessarin::tools::explore_steps
