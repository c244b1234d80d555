// The name grams are one set for the whole process: they can only all go
// once no version they cover lives. Tests of their release need a process
// where no other test keeps an index alive (some cache a fixture project
// for the process's life); ctest runs each test in a process of its own.
#pragma once

#include <string>

#include "live_index/search/name_grams.h"

namespace tessarin::live_index::search::testing_support {

// Empty when no other version holds name grams; else why the release
// cannot be checked here.
inline std::string name_grams_held_elsewhere() {
  release_name_grams_of_gone_versions();
  const std::size_t bytes = name_grams_bytes();
  if (bytes == 0) return {};
  return "another test's index still lives in this process and holds " + std::to_string(bytes) +
         " bytes of name grams";
}

}  // namespace tessarin::live_index::search::testing_support
