// The paths whose record or path atom differs between an earlier version's
// maps and a version now: what a memo carried across an update must redo.
// Sorted, each path once.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "live_index/version/store.h"

namespace tessarin::live_index {

inline std::vector<std::string> changed_paths(const FileMap& files_before, const PathAtoms& atoms_before,
                                              const LiveIndex& now) {
  std::vector<std::string> changed;
  auto take = [&](const std::string& path, const auto*, const auto*) { changed.push_back(path); };
  auto same = [](const auto& a, const auto& b) { return a == b; };
  FileMap::for_each_difference(files_before, now.files, same, take);
  PathAtoms::for_each_difference(atoms_before, now.path_atoms, same, take);
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return changed;
}

}  // namespace tessarin::live_index
