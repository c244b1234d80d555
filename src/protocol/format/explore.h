// The explore answer: header, cluster, distinctive symbols with their
// details, relations, meaningful code lines and related files.
#pragma once

#include <string>

#include "protocol/tools/explore_report.h"

namespace tessarin::protocol::format {

std::string format_explore_results(const tools::ExploreReport& report);

}  // namespace tessarin::protocol::format
