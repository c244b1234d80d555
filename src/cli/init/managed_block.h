// The guidance block init keeps in an agent's instruction file, between two
// marker lines. Only the first complete block is replaced; every byte
// outside it stays, so a second run leaves the file as the first did.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/init/client_file.h"
#include "common/error.h"

namespace tessarin::cli::init {

inline constexpr std::string_view kBlockStart = "<!-- TESSARIN START -->";
inline constexpr std::string_view kBlockEnd = "<!-- TESSARIN END -->";

std::string render_managed_block(bool include_directives);
// The text with its first complete block cut out (the whole text without one).
std::string own_text(std::string_view text);
bool text_has_own_directives(std::string_view own);
// False for a missing file; "reading {path}" when it cannot be read.
Result<bool> has_own_agent_directives(const std::filesystem::path& path);
// The file's new text: the block in place of the old one, else appended.
std::string splice_managed_block(std::string_view old_text, std::string_view block);
Result<void> write_managed_block(const std::filesystem::path& path, std::string_view block);
// The file's new text, or none when it holds it already; the file's folder
// is made as by write_managed_block.
Result<std::optional<std::string>> updated_text(const std::filesystem::path& path, std::string_view block);
// updated_text of the block with the directives unless the file has its own.
Result<std::optional<std::string>> guidance_text_with_directives(const std::filesystem::path& path);
// The block with the directives unless the file has its own, written and
// flushed beside the file for commit_text to put in place (none when the
// file holds it already). The file's folder is made as by write_managed_block.
Result<std::optional<StagedText>> stage_guidance_with_directives(const std::filesystem::path& path);

}  // namespace tessarin::cli::init
