// What the index needs of a project's gitignore rules: a verdict for one
// relative path. The walker that reads ".gitignore" files provides the rules.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessarin::live_index {

enum class IgnoreVerdict : std::uint8_t { None = 0, Ignore = 1, Whitelist = 2 };

class GitignoreMatcher {
 public:
  virtual ~GitignoreMatcher() = default;
  // `path` is relative to the matcher's root.
  virtual IgnoreVerdict matched(std::string_view path, bool is_dir) const = 0;
};

}  // namespace tessarin::live_index
