/*
 * Picks the folder to index by climbing from a start folder to the nearest ".git" whose folder is
 * not too broad, and falls back to the start folder under the same breadth test. That test
 * combines the path's shape, the home folder and a list of folder names.
 */
#include "discovery/root.h"

#include <array>
#include <string>
#include <system_error>

#include "common/text.h"
#include "observability/log.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace tessarin::discovery {
namespace {

// False for "/" and also for a bare relative name such as "src", whose parent path is empty.
bool has_parent(const fs::path& p) { return p.has_relative_path() && p.has_parent_path() && p.parent_path() != p; }

std::string lower_name(const fs::path& p) {
  std::string name = p.filename().string();
  // The empty result equals none of the listed names, so such a folder is not refused by name.
  if (!text::is_valid_utf8(name)) return {};
  return text::to_lower(name);
}

}  // namespace

bool is_system_path(const fs::path& path) { return platform::is_system_path(path, platform::home_dir()); }

bool is_drive_root(const fs::path& path) {
  if (!has_parent(path)) return true;
  std::string s = text::decode_utf8_lossy(path.string());
  return !s.empty() && s.size() <= 7 && s.back() == '\\';
}

bool is_too_broad_root(const fs::path& path) {
  fs::path p = platform::canonical_or_same(path);
  if (is_system_path(p)) return true;
  if (!has_parent(p)) return true;
  std::string text = text::decode_utf8_lossy(p.string());
  if (!text.empty() && text.size() <= 7 && text.back() == '\\') return true;
  auto home = platform::home_dir();
  std::optional<fs::path> home_c;
  // Home goes through the same call as the path, so both are compared in the same form.
  if (home) home_c = platform::canonical_or_same(*home);
  if (home_c && p == *home_c) return true;
  std::string name = lower_name(p);
  static constexpr std::array<std::string_view, 8> kAnyDepth = {
      ".npm", ".cargo", "windows", "system32", "programdata", "node_modules", "program files", "program files (x86)"};
  for (auto n : kAnyDepth)
    if (name == n) return true;
  static constexpr std::array<std::string_view, 6> kOnDrive = {"tmp", "var", "home", "temp", "users", "appdata"};
  // These names count only directly under a root: "/home" is refused here, "/srv/home" is not.
  for (auto n : kOnDrive)
    if (name == n && is_drive_root(p.parent_path())) return true;
  if (home_c && has_parent(*home_c) && p == platform::canonical_or_same(home_c->parent_path())) return true;
  return false;
}

std::optional<fs::path> find_project_root_from(const fs::path& start) {
  for (fs::path dir = start;;) {
    std::error_code ec;
    // The link itself is examined, not its target, and a plain ".git" file counts as well as a
    // folder.
    bool marker = fs::exists(fs::symlink_status(dir / ".git", ec));
    if (!ec && marker && !is_too_broad_root(dir)) return dir;
    if (!has_parent(dir)) break;
    fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  if (!is_too_broad_root(start)) return start;
  log::warn("tessarin::discovery", kTooBroadMessage, {{"path", start.string()}});
  return std::nullopt;
}

std::optional<fs::path> find_project_root() {
  std::error_code ec;
  fs::path start = fs::current_path(ec);
  // "." has no parent to climb to, so only that folder is tried.
  if (ec) start = ".";
  return find_project_root_from(start);
}

}  // namespace tessarin::discovery
