// Which folder a session indexes when nobody names one, and which folders are
// too broad to index at all (the file-system root, home folders, system folders).
#pragma once

#include <filesystem>
#include <optional>

namespace tessarin::discovery {

inline constexpr const char* kTooBroadMessage =
    "refusing to auto-index: directory is too broad (home dir, drive root, or system path)";

// Walks up from the working directory to the nearest folder holding ".git"
// that is not too broad; else the working directory itself unless it is too
// broad (then none, after a warn event with `path`).
std::optional<std::filesystem::path> find_project_root();
// The same from an explicit start folder.
std::optional<std::filesystem::path> find_project_root_from(const std::filesystem::path& start);

bool is_too_broad_root(const std::filesystem::path& path);
bool is_system_path(const std::filesystem::path& path);
bool is_drive_root(const std::filesystem::path& path);

}  // namespace tessarin::discovery
