// Init names the executable by its full path, and clients start that path
// later: a copy in the temporary folder (an npx unpack, say) would vanish,
// so it is refused before any file is touched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessarin::cli::init {

// The canonical text of the path (absolute from the working folder when it
// cannot be made canonical), without trailing "/" unless it is the root.
// Case and separators are kept: this file system tells them apart.
std::string path_comparison_form(const std::filesystem::path& p);
// Whether `form` is `folder` or lies below it (both comparison forms).
bool form_is_within(std::string_view form, std::string_view folder);
Result<std::filesystem::path> ensure_durable_binary_path(std::string_view executable);

}  // namespace tessarin::cli::init
