// The per-user folder, the record of installed versions (`versions.json`),
// version comparison, and the registry's latest published version.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessarin::install {

inline constexpr std::string_view kVersion = TESSARIN_VERSION;

// Executable path text → version text, ordered by the bytes of the key.
using VersionsMap = std::map<std::string, std::string>;

// TESSARIN_HOME (unset when empty or not UTF-8), else the profile folder
// joined with ".tessarin". Not created here.
std::optional<std::filesystem::path> tessarin_home_dir();

// Never fails: a missing, unreadable or malformed record is an empty map,
// and so is one past 1 MiB (none this code writes is near that).
VersionsMap read_versions_file(const std::filesystem::path& home);
// Creates the folder (refused as resolve_home_dir refuses one), writes a
// private temporary of a unique name and renames it over versions.json.
Result<void> write_versions_file(const std::filesystem::path& home, const VersionsMap& map);
std::string serialize_versions(const VersionsMap& map);

// The running executable's canonical path as text (lossy), if the OS names it.
std::optional<std::string> current_exe_path();

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
bool version_is_newer(std::string_view candidate, std::string_view baseline);
VersionsMap prune_stale_versions(const VersionsMap& map);

// At every start: sets this executable's entry to the running version when it
// differs; silent on every failure.
void record_running_version();

// The registry's latest version of the package, or none on any problem.
// The registry is npm's configured one (npm_config_registry, else what
// `npm config get registry` reports, else the public registry); asking npm
// and the request share the one `timeout`.
std::optional<std::string> fetch_latest_version(std::chrono::milliseconds timeout);
// Where npm children run: the home folder, so no project's .npmrc applies.
std::filesystem::path npm_working_folder();
// The same against an explicit registry base URL (tests use a local server):
// at most 5 redirects, none from https to http, a body of at most 1 MiB.
std::optional<std::string> fetch_latest_version_from(const std::string& registry, std::chrono::milliseconds timeout);
// Step 6 on of the lookup: the version text from a registry document.
std::optional<std::string> version_from_registry_body(std::string_view body);

}  // namespace tessarin::install
