// The too-broad-root rules as pure text functions, one per platform, so each
// can be tested with its own platform's path strings on any build.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "platform/platform.h"

namespace tessarin::platform {
namespace {

std::string trim_trailing(std::string s, char sep) {
  while (s.size() > 1 && s.back() == sep) s.pop_back();
  return s;
}

bool at_or_below(std::string_view path, std::string_view dir, char sep) {
  if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || path[dir.size()] == sep;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool is_system_path_linux(std::string_view raw, std::string_view home) {
  std::string path = trim_trailing(std::string(raw), '/');
  if (path.empty() || path == "/") return true;
  if (!home.empty() && path == trim_trailing(std::string(home), '/')) return true;
  // The users-folder rule: /home itself, any /home/<user>, and root's home.
  if (path == "/home" || path == "/root") return true;
  if (at_or_below(path, "/home", '/') && path.find('/', 6) == std::string::npos) return true;
  static constexpr std::array<std::string_view, 13> kSystem = {"/bin",   "/boot", "/dev",  "/etc",   "/lib",
                                                               "/lib32", "/lib64", "/libx32", "/proc", "/run",
                                                               "/sbin",  "/sys",  "/usr"};
  for (auto dir : kSystem)
    if (at_or_below(path, dir, '/')) return true;
  return false;
}

bool is_system_path_windows(std::string_view raw, std::string_view home) {
  std::string path(raw);
  std::replace(path.begin(), path.end(), '/', '\\');
  if (path.rfind("\\\\?\\", 0) == 0) path = path.substr(4);
  path = trim_trailing(path, '\\');
  std::string lower = ascii_lower(path);
  // A drive root: "C:" or "C:\".
  if (lower.size() == 2 && lower[1] == ':') return true;
  std::string home_l = ascii_lower(trim_trailing(std::string(home), '\\'));
  std::replace(home_l.begin(), home_l.end(), '/', '\\');
  if (!home_l.empty() && lower == home_l) return true;
  if (lower.size() < 3 || lower[1] != ':' || lower[2] != '\\') return false;
  std::string rest = lower.substr(2);  // "\..."
  if (rest == "\\users") return true;
  if (at_or_below(rest, "\\users", '\\') && rest.find('\\', 7) == std::string::npos) return true;
  static constexpr std::array<std::string_view, 4> kSystem = {"\\windows", "\\program files", "\\program files (x86)",
                                                              "\\programdata"};
  for (auto dir : kSystem)
    if (at_or_below(rest, dir, '\\')) return true;
  return false;
}

}  // namespace tessarin::platform
