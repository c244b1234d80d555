/*
 * Turns ignore-file text into glob rules and decides whether a path is ignored, re-included or
 * left undecided. Parsing moves each line's markers into flags, so matching has only to pick the
 * last name or the whole relative path. Files are searched from last added to first, and the rules
 * in each from bottom to top; the first hit settles the answer, so the order of adding files is
 * their precedence.
 */
#include "discovery/gitignore.h"

#include <fmt/format.h>

#include "discovery/wildmatch.h"
#include "platform/platform.h"

namespace tessarin::discovery {

std::vector<IgnorePattern> parse_ignore_text(std::string_view text) {
  std::vector<IgnorePattern> out;
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // byte-order mark
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;

    IgnorePattern p;
    p.original = std::string(line);
    // Trailing spaces go unless escaped with a backslash; tabs stay, as in git.
    std::string s(line);
    while (!s.empty() && s.back() == ' ') {
      std::size_t bs = 0;
      for (std::size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; --i) ++bs;
      if (bs % 2 == 1) break;
      s.pop_back();
    }
    if (s.empty()) continue;
    if (s.front() == '!') {
      p.negated = true;
      s.erase(0, 1);
    } else if (s.size() >= 2 && s[0] == '\\' && (s[1] == '!' || s[1] == '#')) {
      s.erase(0, 1);
    }
    if (!s.empty() && s.back() == '/') {
      p.dir_only = true;
      s.pop_back();
    }
    if (s.empty()) continue;
    // Tested after the trailing "/" is gone but before the leading one is: "build/" matches at any
    // depth, while "/build" stays tied to the base folder.
    p.basename = s.find('/') == std::string::npos;
    if (s.front() == '/') s.erase(0, 1);
    if (s.empty()) continue;
    p.glob = std::move(s);
    out.push_back(std::move(p));
  }
  return out;
}

IgnoreMatch IgnoreFile::match(std::string_view rel, bool is_dir) const {
  std::string_view name = rel;
  if (auto slash = rel.rfind('/'); slash != std::string_view::npos) name = rel.substr(slash + 1);
  for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    bool hit = it->basename ? wildmatch(it->glob, name) : wildmatch(it->glob, rel);
    if (hit) return it->negated ? IgnoreMatch::whitelist : IgnoreMatch::ignore;
  }
  return IgnoreMatch::none;
}

Result<void> GitignoreMatcher::add_file(const std::filesystem::path& file, std::string base) {
  auto text = platform::read_file(file);
  if (!text) return text.error();
  files_.push_back(IgnoreFile{std::move(base), parse_ignore_text(*text)});
  return {};
}

bool GitignoreMatcher::empty() const {
  for (const auto& f : files_)
    if (!f.patterns.empty()) return false;
  return true;
}

IgnoreMatch GitignoreMatcher::matched(std::string_view rel, bool is_dir) const {
  while (rel.size() > 1 && rel.substr(0, 2) == "./") rel.remove_prefix(2);
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
    std::string_view sub = rel;
    if (!it->base.empty()) {
      // The "/" test keeps base "src" from claiming "src2/a". The base folder itself is skipped
      // too, as its own rules cover only what lies below it.
      if (rel.size() <= it->base.size() || rel.compare(0, it->base.size(), it->base) != 0 ||
          rel[it->base.size()] != '/')
        continue;
      sub = rel.substr(it->base.size() + 1);
    }
    IgnoreMatch m = it->match(sub, is_dir);
    // A whitelist hit also ends the search, so a deeper file's "!" rule overrides an ignore from a
    // shallower one.
    if (m != IgnoreMatch::none) return m;
  }
  return IgnoreMatch::none;
}

IgnoreMatch GitignoreMatcher::matched_path_or_any_parents(std::string_view rel, bool is_dir) const {
  // Parents first: an ignored folder hides everything below it.
  std::size_t pos = 0;
  // For "a/b/c" this tests "a" and "a/b" as folders. A whitelisted parent does not stop the loop;
  // only an ignored one does.
  while ((pos = rel.find('/', pos)) != std::string_view::npos) {
    if (matched(rel.substr(0, pos), true) == IgnoreMatch::ignore) return IgnoreMatch::ignore;
    ++pos;
  }
  return matched(rel, is_dir);
}

}  // namespace tessarin::discovery
