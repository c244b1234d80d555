// The hit records of the explore engine that its report carries.
#pragma once

#include <cstdint>
#include <string>

namespace tessarin::tools::explore_steps {

// One line a text search found for the code patterns.
struct ExploreCodeLine {
  std::string path;
  std::string text;
  std::uint64_t line = 0;
};

struct ExploreRankedSymbol {
  std::string name;
  std::string kind_label;
  std::string path;
  std::uint64_t score = 0;
};

struct ExploreFileCount {
  std::string path;
  std::uint64_t count = 0;
};

}  // namespace tessarin::tools::explore_steps
