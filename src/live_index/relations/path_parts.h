// The parts of a '/'-separated path, as the index keys files (relative to
// the root, never ending in '/'): its folder and its last element.
#pragma once

#include <string_view>

namespace tessarin::live_index {

// "" for a file at the root.
inline std::string_view folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The whole path when it has no '/'.
inline std::string_view last_element_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace tessarin::live_index
