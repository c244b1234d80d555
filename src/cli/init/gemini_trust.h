// Gemini starts MCP servers only in trusted folders when folder trust is on:
// this reads its settings and trusted folders (never writes them) and says
// when the working folder is not trusted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace tessarin::cli::init {

// Canonical text (the path unchanged when it cannot be made canonical),
// without trailing "/" unless it is the root; case kept.
std::string trust_path_form(const std::filesystem::path& p);
// None when nothing needs saying, else the one-line warning.
Result<std::optional<std::string>> check_gemini_folder_trust(const std::filesystem::path& settings,
                                                             const std::filesystem::path& trusted_folders,
                                                             const std::filesystem::path& workspace);

}  // namespace tessarin::cli::init
