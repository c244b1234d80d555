// Codex's config.toml: tessarin's table under `mcp_servers` and the root
// `project_doc_fallback_filenames`, spliced into the text so that every byte
// outside those values stays (comments, spacing, line endings, other
// servers). The result is read back before it is written.
#pragma once

#include <filesystem>
#include <functional>
#include <memory_resource>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessarin::cli::init {

// A TOML basic string of the text.
std::string toml_basic_string(std::string_view s);
// The new text for `old_text` ("parsing {path}" or a refusal naming the
// path when it cannot be edited safely).
Result<std::pmr::string> splice_codex_config(std::string_view old_text, std::string_view executable,
                                             const std::filesystem::path& path);
// `ready`, when given, runs once the new text has been checked; the file is
// replaced only when it succeeds too, and its error is returned as it is.
Result<void> write_codex_config(const std::filesystem::path& path, std::string_view executable,
                                const std::function<Result<void>()>& ready = {});

}  // namespace tessarin::cli::init
