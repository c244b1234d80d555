// The explore answer: header, cluster, distinctive symbols with their
// details, relations, meaningful code lines and related files.
#pragma once

#include <string>

#include "tools/explore/explore_report.h"

namespace tessarin::tools::render {

std::string format_explore_results(const tools::ExploreReport& report);

}  // namespace tessarin::tools::render
