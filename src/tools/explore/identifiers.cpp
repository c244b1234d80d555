#include "tools/explore/identifiers.h"

#include <algorithm>
#include <array>
#include <string>

#include "common/text.h"

namespace tessarin::tools::explore_steps {
namespace {

constexpr std::array<std::string_view, 42> kCommonIdentifiers{
    "as_mut", "as_ref",   "bool",     "build",  "clone",  "collect", "create",   "default",   "err",   "expect", "from",
    "get",    "handle",   "i32",      "i64",    "init",   "into",    "into_iter", "iter",     "iter_mut", "len", "main",
    "map",    "new",      "none",     "ok",     "option", "process", "result",   "run",       "set",   "some",   "str",
    "string", "to_owned", "to_string", "u32",   "u64",    "unwrap",  "update",   "usize",     "vec"};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool meaningful(std::string_view raw) {
  std::string_view t = text::trim(raw);
  if (t.empty()) return false;
  if (t.size() >= 6 && (starts_with(t, "# TODO") || starts_with(t, "# NOTE") || starts_with(t, "# HACK"))) return true;
  if (t.size() >= 7 && starts_with(t, "# FIXME")) return true;
  if (t.size() >= 3 && (starts_with(t, "///") || starts_with(t, "//!") || starts_with(t, "/**"))) return false;
  if (t.size() >= 2) {
    for (std::string_view p : {"/*", "//", "* ", "*/", "# ", "--"})
      if (starts_with(t, p)) return false;
  }
  if (t.size() == 1) return t != "#";
  return true;
}

}  // namespace

bool is_distinctive_identifier(std::string_view name, bool has_score, float relative_score) {
  if (name.size() > 2) {
    std::string lower(name);
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (std::find(kCommonIdentifiers.begin(), kCommonIdentifiers.end(), lower) == kCommonIdentifiers.end()) return true;
  }
  return has_score && relative_score >= 0.8f;
}

const ExploreCodeLine* next_meaningful_line(const std::vector<ExploreCodeLine>& lines, std::size_t& cursor) {
  while (cursor < lines.size()) {
    const ExploreCodeLine& l = lines[cursor++];
    if (meaningful(l.text)) return &l;
  }
  return nullptr;
}

}  // namespace tessarin::tools::explore_steps
