// Path noise: dependency folders, generated files and ignored paths, decided
// from the path text alone (plus optionally the project's gitignore rules).
#pragma once

#include <cstdint>
#include <string_view>

#include "discovery/gitignore.h"

namespace tessarin::live_index {

// The order is fixed: callers test ranges.
enum class NoiseClass : std::uint8_t { None = 0, Vendor = 1, Generated = 2, Ignored = 3 };

NoiseClass classify_path_noise(std::string_view path, const discovery::GitignoreMatcher* gitignore_rules);

bool is_tooling_noise_path(std::string_view path);

}  // namespace tessarin::live_index
