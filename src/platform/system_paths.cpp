// The too-broad-root rules as pure text functions, one per platform, so each
// can be tested with its own platform's path strings on any build.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tessarin::platform {
namespace {

// Stops at one character, so "/" and "///" both end as "/" and not as an empty string.
std::string trim_trailing(std::string s, char sep) {
  while (s.size() > 1 && s.back() == sep) s.pop_back();
  return s;
}

// The character after the prefix must be a separator: "/etc/ssh" is below "/etc", while
// "/etcetera" only shares its first letters.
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
  // The search starts just past "/home/", so "/home/ana" has no further slash and is refused,
  // while "/home/ana/src" has one at 9 and passes this rule.
  if (at_or_below(path, "/home", '/') && path.find('/', 6) == std::string::npos) return true;
  static constexpr std::array<std::string_view, 13> kSystem = {"/bin",   "/boot", "/dev",  "/etc",   "/lib",
                                                               "/lib32", "/lib64", "/libx32", "/proc", "/run",
                                                               "/sbin",  "/sys",  "/usr"};
  for (auto dir : kSystem)
    if (at_or_below(path, dir, '/')) return true;
  return false;
}

bool is_system_path_windows(std::string_view raw, std::string_view /*home*/) {
  std::string text(raw);
  // The longer prefix is tested first because the shorter one matches its start too; the other
  // order would leave "UNC" behind as the first part.
  if (text.size() > 7 && text.rfind("\\\\?\\UNC\\", 0) == 0) {
    text.erase(0, 8);
  } else if (text.rfind("\\\\?\\", 0) == 0) {
    text.erase(0, 4);
  }
  std::replace(text.begin(), text.end(), '\\', '/');
  text = ascii_lower(text);
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // Empty pieces are dropped, so doubled, leading and trailing slashes do not change the count of
  // parts that the rules below rely on.
  while (pos <= text.size()) {
    std::size_t slash = text.find('/', pos);
    std::string piece = text.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (!piece.empty()) parts.push_back(piece);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (parts.empty()) return false;
  // A lone part is too broad only as a bare drive, such as "c:".
  if (parts.size() == 1) {
    const std::string& c = parts[0];
    return c.size() == 2 && c[1] == ':' && std::isalpha(static_cast<unsigned char>(c[0]));
  }
  // The first part is not looked at, so these names count on any drive, and at any depth below
  // them.
  const std::string& second = parts[1];
  if (second == "windows" || second == "system32" || second == "programdata" || second == "program files" ||
      second == "program files (x86)")
    return true;
  // "C:\Users\Ana" splits into three parts and is refused; "C:\Users\Ana\src" has four and is
  // allowed.
  return second == "users" && parts.size() <= 3;
}

}  // namespace tessarin::platform
