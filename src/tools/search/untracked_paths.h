// Which untracked files a search_files query would have matched, for the
// hint of an answer that found nothing in the index.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::tools::search_tools {

// A vendor path unless vendor paths are included, or a personal-tooling
// path unless those are.
bool is_hidden_noise_path(std::string_view path, bool include_vendor, bool include_personal_tooling);

// The paths of `untracked` (kept in order) that the query names: by a glob
// when it holds "*", "?" or "[" and compiles, else by the plain path rules.
// Vendor and personal-tooling paths only when their flag is set.
std::vector<std::string> select_untracked_paths(std::span<const std::string> untracked, std::string_view query,
                                                bool include_vendor, bool include_personal_tooling);

}  // namespace tessarin::tools::search_tools
