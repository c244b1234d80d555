// Claude Code's settings.json: the four hooks that run `tessarin hook`, one
// group of ours per event after the user's own, and the pre-approved tools,
// only ever added. Everything else in the file stays.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessarin::cli::init {

// The executable as the first word of a `sh -c` command line.
std::string hook_command_prefix(std::string_view executable);
// Drops every group of `event` that holds a hook of ours (a command naming
// tessarin with " hook", or `own_prefix` + " hook") and appends `groups`.
void replace_own_hook_groups(nlohmann::json& hooks, const std::string& event, const std::vector<nlohmann::json>& groups,
                             std::string_view own_prefix);
// The settings value after the merge.
void merge_claude_settings(nlohmann::json& settings, std::string_view executable);
// The file's folder made, the file read and merged.
Result<nlohmann::json> claude_code_settings(const std::filesystem::path& settings_path, std::string_view executable);
Result<void> write_claude_code_settings(const std::filesystem::path& settings_path, std::string_view executable);

}  // namespace tessarin::cli::init
