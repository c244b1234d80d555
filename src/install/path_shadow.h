// Whether a bare `tessarin`, as a shell finds it on PATH, runs the install a
// caller means; and the warning with its fix when it does not. Never fails:
// every problem ends in nothing to report or an unknown version.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::install {

enum class ShadowKind { RootOwned, ForeignPrefix };
// "root-owned shadow" or "foreign-prefix shadow".
std::string_view shadow_kind_label(ShadowKind kind);

struct PathShadow {
  std::filesystem::path installed_path;
  std::optional<std::string> installed_version;
  std::filesystem::path shadow_path;
  std::optional<std::string> shadow_version;
  ShadowKind kind = ShadowKind::ForeignPrefix;
};

// The first regular, executable file called `name` in the absolute folders
// of `path_list` (":"-separated); relative and empty entries are skipped, and
// so are folders inside one of `project_folders`, so that a project's own
// copy (its node_modules/.bin, which npm run and direnv put on PATH) never runs.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name, std::string_view path_list,
                                                          const std::vector<std::filesystem::path>& project_folders);
std::optional<std::filesystem::path> find_program_on_path(std::string_view name, std::string_view path_list);
// The working folder and the project root above it (the nearest folder that
// holds ".git", unless that is the home folder or above it), made canonical.
std::vector<std::filesystem::path> project_folders();
// The same on this process's PATH beside its project_folders (none when
// PATH is unset).
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);
std::optional<std::filesystem::path> find_bare_tessarin(std::string_view path_list);
// Equal canonical paths, or, when either cannot be made canonical, equal
// lexically normal absolute paths.
bool same_install(const std::filesystem::path& a, const std::filesystem::path& b);
ShadowKind classify_shadow(const std::filesystem::path& shadow);

// None when PATH is unset, holds no candidate, or finds `installed` itself.
// Otherwise both copies are asked for their versions, one after the other.
std::optional<PathShadow> diagnose_path_shadow(const std::string& installed);

// Runs `exe --version` (stdin the null device, both outputs captured) and
// takes the first token (split at Unicode white space) holding a "." that
// starts with an ASCII digit. None when
// it cannot start, prints no such token, or has not ended within `limit`
// from the start; it is then killed and reaped.
std::optional<std::string> probe_binary_version(const std::filesystem::path& exe,
                                                std::chrono::milliseconds limit = std::chrono::milliseconds(500));
std::optional<std::string> version_in_output(std::string_view out);

// The six-line warning with its fix, without a final line break.
std::string format_install_drift_warnings(const PathShadow& shadow);
// The one line of the compact health report.
std::string format_compact_shadow_line(const PathShadow& shadow);

}  // namespace tessarin::install
