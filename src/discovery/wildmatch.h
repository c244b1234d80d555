// Glob matching with git's pathname semantics: "*" and "?" never match "/",
// "**" between slashes (or at either end) spans whole directories, "[...]"
// classes with ranges, "!"/"^" negation and [:name:] classes, "\" escapes.
#pragma once

#include <string_view>

namespace tessarin::discovery {

bool wildmatch(std::string_view pattern, std::string_view text);

}  // namespace tessarin::discovery
