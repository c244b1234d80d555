/*
 * Refuses an executable that lies in the temporary folder and otherwise hands its path back
 * unchanged. Both paths first pass through the same canonical text form, so that links and
 * relative spellings don't hide a match, and are then compared as plain strings.
 */
#include "cli/init/durable_binary.h"

#include <system_error>

#include <fmt/format.h>

namespace tessarin::cli::init {

namespace fs = std::filesystem;

std::string path_comparison_form(const fs::path& p) {
  std::error_code ec;
  fs::path resolved = fs::canonical(p, ec);
  if (ec) {
    // A path that doesn't exist has no canonical form: a bare "tessarin" run from /work becomes
    // /work/tessarin.
    resolved = p;
    if (!p.is_absolute()) {
      std::error_code cwd_ec;
      fs::path cwd = fs::current_path(cwd_ec);
      resolved = (cwd_ec ? fs::path(".") : cwd) / p;
    }
  }
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool form_is_within(std::string_view form, std::string_view folder) {
  if (form == folder) return true;
  // Past this line `form` is longer than `folder`, so the index below is in range. For "/tmp",
  // "/tmp/x" is inside and "/tmpx" is not.
  if (folder.empty() || !form.starts_with(folder)) return false;
  // The root "/" holds everything; elsewhere the next byte must be "/".
  return folder.back() == '/' || form[folder.size()] == '/';
}

Result<fs::path> ensure_durable_binary_path(std::string_view executable) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return Error::wrap("cannot determine the temporary folder", Error(ec.message()));
  const std::string temp_form = path_comparison_form(temp);
  if (form_is_within(path_comparison_form(fs::path(std::string(executable))), temp_form)) {
    return Error(fmt::format(
        "refusing to register MCP harnesses with temporary Tessarin binary {}; run `npm install -g tessarin` first, "
        "then run `tessarin init --client all` from the global install",
        executable));
  }
  return fs::path(std::string(executable));
}

}  // namespace tessarin::cli::init
