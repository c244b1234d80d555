// The notice a long-running process gives when the installed-versions
// record knows a newer install than the executable it runs from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"

namespace tessarin::install {

// None without a newer install that still exists; the running executable
// is `current_exe_path()`.
std::optional<std::string> format_version_drift_notice(const std::filesystem::path& home);
// The same for a given running executable path and version.
std::optional<std::string> format_version_drift_notice_for(const std::filesystem::path& home,
                                                           const std::string& running_exe,
                                                           std::string_view running_version);

using text::shell_quote;

}  // namespace tessarin::install
