// The files that depend on a given file, with the references that tie
// them to it; what the dependents renderers draw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessarin::live_index {

struct DependentReference {
  std::string name;       // the plain name
  std::string kind;       // the reference kind's display word
  std::uint32_t line = 0;  // 1-based
  std::string line_text;  // the whole line, without its line break
  bool operator==(const DependentReference&) const = default;
};

struct FileDependent {
  std::string path;
  std::vector<DependentReference> references;
  bool operator==(const FileDependent&) const = default;
};

}  // namespace tessarin::live_index
