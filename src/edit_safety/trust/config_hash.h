// The hash of a project's own configuration (.tessarin/config.toml and
// everything under .tessarin/config) and the canonical key a project's trust
// record is filed under.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessarin::edit_safety::trust {

inline constexpr std::string_view kProjectConfigTag = "tessarin.project-config.v1";
inline constexpr std::size_t kMaxConfigFiles = 1024;
inline constexpr std::uint64_t kMaxConfigFileBytes = 1048576;
inline constexpr std::uint64_t kMaxConfigTotalBytes = 16777216;

struct ConfigHash {
  std::string hash;                   // 64 lower-case hex characters
  std::vector<std::string> warnings;  // skipped paths, in the order met
};

// Only regular files are hashed; links, folders in a file's place and
// special files are skipped with a warning. The error's message is the
// failure text.
Result<ConfigHash> hash_project_config(const std::filesystem::path& root);

// The root made canonical, as text (invalid sequences replaced). The error's
// message is the system's text.
Result<std::string> canonical_project_key(const std::filesystem::path& root);

}  // namespace tessarin::edit_safety::trust
