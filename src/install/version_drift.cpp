/*
 * Picks the newest recorded install that beats the running version and still exists on disk, then
 * words a notice with the commands that copy it over the running binary; no such install, or no
 * known executable path, gives none.
 */
#include "install/version_drift.h"

#include <system_error>

#include <fmt/format.h>

#include "install/version.h"

namespace tessarin::install {

namespace fs = std::filesystem;

std::optional<std::string> format_version_drift_notice_for(const fs::path& home, const std::string& running_exe,
                                                           std::string_view running_version) {
  const VersionsMap map = read_versions_file(home);
  const std::pair<const std::string, std::string>* best = nullptr;
  for (const auto& entry : map) {
    if (entry.first == running_exe) continue;
    if (!version_is_newer(entry.second, running_version)) continue;
    std::error_code ec;
    // Status follows links, so a dangling one counts as gone, as does a path that cannot be
    // examined.
    if (!fs::exists(fs::status(entry.first, ec)) || ec) continue;
    // Parts compare as numbers, so 1.10.0 replaces 1.9.0; on a tie the path first in byte order
    // stays.
    if (best == nullptr || version_is_newer(entry.second, best->second)) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return fmt::format(
      "\u2500\u2500 \u26a0 Version drift \u2500\u2500\n"
      "This daemon is serving tessarin {} from:\n"
      "  {}\n"
      "but a newer install ({}) exists at:\n"
      "  {}\n"
      "The MCP daemon is serving stale code. In your own shell, overwrite the\n"
      "stale binary with the newer install, then reconnect your MCP client (e.g. /mcp):\n"
      "    pkill -x tessarin\n"
      "    cp -f {} {}",
      running_version, running_exe, best->second, best->first, shell_quote(best->first), shell_quote(running_exe));
}

std::optional<std::string> format_version_drift_notice(const fs::path& home) {
  auto exe = current_exe_path();
  if (!exe) return std::nullopt;
  return format_version_drift_notice_for(home, *exe, kVersion);
}

}  // namespace tessarin::install
