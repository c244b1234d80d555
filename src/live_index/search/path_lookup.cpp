/*
 * Lower-cases A to Z in the given name, leaves other bytes alone, and collects the paths filed
 * under that key; an unknown name gives an empty list.
 */
#include "live_index/search/path_lookup.h"

namespace tessarin::live_index::search {

std::vector<std::string_view> lookup_paths_by_name(const LiveIndex& index, std::string_view name) {
  std::string key(name);
  for (auto& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::vector<std::string_view> out;
  if (const PathList* list = index.paths_by_file_name.find(key)) {
    list->for_each([&](std::string_view p) { out.push_back(p); });
  }
  return out;
}

}  // namespace tessarin::live_index::search
