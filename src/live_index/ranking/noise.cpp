/*
 * Judges from a path's text whether it is vendored, generated, ignored or tooling noise. The name
 * tests work on a copy with "/" separators and ASCII lower case, while the gitignore rules get the
 * path as it was given. The first class that fits wins, in the order vendor, generated, ignored.
 */
#include "live_index/ranking/noise.h"

#include <array>
#include <string>
#include <vector>

namespace tessarin::live_index {
namespace {

std::string normalise(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return out;
}

std::vector<std::string_view> components(std::string_view s) {
  // The pieces are views into `s`, so the normalised string must outlive them. Empty pieces from
  // repeated, leading or trailing slashes are dropped.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

constexpr std::array<std::string_view, 9> kVendorNames = {
    "venv", "pods", ".venv", "vendor", "third_party", "third-party", "node_modules", "site-packages",
    "bower_components"};
constexpr std::array<std::string_view, 4> kGeneratedNames = {"dist", "generated", "__generated__",
                                                             "generated-sources"};

template <std::size_t N>
bool any_component_in(const std::vector<std::string_view>& comps, const std::array<std::string_view, N>& names) {
  // Whole pieces are compared: "vendor" matches and "vendors" does not. The tables must stay lower
  // case, as the paths are lowered before they get here.
  for (auto c : comps) {
    for (auto n : names) {
      if (c == n) return true;
    }
  }
  return false;
}

// Rooted paths are never asked about: "/x", "\x", "C:\x", "\\server\share".
bool has_root(std::string_view path) {
  std::string_view rest = path;
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    // Only the drive goes, so "C:x" leaves "x" and does not count as rooted.
    rest.remove_prefix(2);
  }
  return !rest.empty() && (rest[0] == '/' || rest[0] == '\\');
}

bool ignored_by(std::string_view path, const discovery::GitignoreMatcher& rules) {
  // Asks about the file, then each parent from the nearest outwards: "a/b/c.txt", "a/b", "a". The
  // first verdict other than none decides, so a nearer match outranks one on an outer folder.
  discovery::IgnoreMatch verdict = rules.matched(path, false);
  std::string_view cur = path;
  while (verdict == discovery::IgnoreMatch::none) {
    // Drop trailing separators, then the last component.
    while (!cur.empty() && (cur.back() == '/' || cur.back() == '\\')) cur.remove_suffix(1);
    const std::size_t cut = cur.find_last_of("/\\");
    if (cut == std::string_view::npos) break;
    cur = cur.substr(0, cut);
    while (!cur.empty() && (cur.back() == '/' || cur.back() == '\\')) cur.remove_suffix(1);
    if (cur.empty()) break;
    verdict = rules.matched(cur, true);
  }
  return verdict == discovery::IgnoreMatch::ignore;
}

}  // namespace

NoiseClass classify_path_noise(std::string_view path, const discovery::GitignoreMatcher* gitignore_rules) {
  const std::string norm = normalise(path);
  const auto comps = components(norm);
  const std::string_view name = comps.empty() ? std::string_view{} : comps.back();
  if (any_component_in(comps, kVendorNames)) return NoiseClass::Vendor;
  if (any_component_in(comps, kGeneratedNames)) return NoiseClass::Generated;
  // These tests look at the file name alone: ".lock" takes "cargo.lock" and "-lock." takes
  // "package-lock.json".
  if (ends_with(name, ".lock") || contains(name, "-lock.") || ends_with(name, ".min.js") ||
      ends_with(name, ".min.css") || contains(name, ".generated.") || contains(name, ".gen.") ||
      ends_with(name, ".g.dart") || ends_with(name, ".pb.go") || ends_with(name, ".designer.cs")) {
    return NoiseClass::Generated;
  }
  if (gitignore_rules != nullptr && !has_root(path) && ignored_by(path, *gitignore_rules)) {
    return NoiseClass::Ignored;
  }
  return NoiseClass::None;
}

bool is_tooling_noise_path(std::string_view path) {
  const std::string norm = normalise(path);
  std::size_t start = 0;
  while (start <= norm.size()) {
    std::size_t end = norm.find('/', start);
    if (end == std::string::npos) end = norm.size();
    // This folder counts at any depth, while the two prefixes below count only at the very start
    // of the path.
    if (std::string_view(norm).substr(start, end - start) == ".obsidian") return true;
    start = end + 1;
  }
  return norm.starts_with(".claude/gsd-") || norm.starts_with(".claude/get-shit-done/");
}

}  // namespace tessarin::live_index
