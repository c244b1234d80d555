// The most bytes of an ignore file that are read for its rules: the limit
// git sets on an attributes file. A larger one (a tree's sparse gigabytes)
// counts as holding no rules, and is never read: each reader copies its
// text more than once, and several read it at once during a load.
#pragma once

#include <cstdint>

namespace tessarin::platform {

inline constexpr std::uint64_t kMostPatternFileBytes = std::uint64_t{100} << 20;

}  // namespace tessarin::platform
