/*
 * Picks from a list of untracked paths those a search query names. The query is normalized once,
 * then tried as a glob or cut into lowercase tokens. Each path must pass the noise filter before
 * it meets the one matcher chosen for the whole call. No state is kept between calls.
 */
#include "tools/search/untracked_paths.h"

#include <optional>
#include <variant>

#include "common/text.h"
#include "live_index/ranking/noise.h"
#include "live_index/ranking/rank_signals.h"
#include "live_index/search/glob.h"
#include "live_index/search/path_tokens.h"

namespace tessarin::tools::search_tools {

namespace {

std::string normalize_query(std::string_view query) {
  std::string q(text::trim(query));
  // Backslashes go first, so that the prefix and slash stripping below sees one separator:
  // ".\src\a.c\" becomes "src/a.c".
  for (auto& c : q) {
    if (c == '\\') c = '/';
  }
  std::string_view v = q;
  while (v.substr(0, 2) == "./") v.remove_prefix(2);
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

bool plain_match(std::string_view path, std::string_view lowered_query, bool query_has_slash,
                 const std::vector<std::string>& tokens) {
  std::string lowered_path = text::ascii_lower(path);
  if (lowered_path == lowered_query) return true;
  if (query_has_slash && lowered_path.ends_with(lowered_query)) return true;
  // Needed before tokens.back(), and because the loop at the end would accept every path when
  // there are no tokens.
  if (tokens.empty()) return false;
  const std::string& last = tokens.back();
  if (text::ascii_iequals(live_index::path_file_name(path), last)) {
    bool all = true;
    // The tokens before the last may match pieces anywhere in the path, in any order.
    for (std::size_t i = 0; i + 1 < tokens.size() && all; ++i) {
      all = live_index::has_path_piece_ignoring_case(path, tokens[i]);
    }
    if (all) return true;
  }
  // Earlier tokens are not looked at here. The minimum of three characters keeps a very short
  // token from selecting every file whose stem begins with it.
  if (last.size() >= 3 && text::ascii_lower(live_index::path_file_stem(path)).starts_with(last)) return true;
  for (const auto& t : tokens) {
    if (lowered_path.find(t) == std::string::npos) return false;
  }
  return true;
}

}  // namespace

bool is_hidden_noise_path(std::string_view path, bool include_vendor, bool include_personal_tooling) {
  // The flags act separately: a path that is both vendor and tooling stays hidden unless both are
  // set.
  if (!include_vendor && live_index::classify_path_noise(path, nullptr) == live_index::NoiseClass::Vendor) return true;
  return !include_personal_tooling && live_index::is_tooling_noise_path(path);
}

std::vector<std::string> select_untracked_paths(std::span<const std::string> untracked, std::string_view query,
                                                bool include_vendor, bool include_personal_tooling) {
  std::vector<std::string> out;
  std::string normalized = normalize_query(query);
  // A query such as "./" or "/" normalizes to nothing and selects no path.
  if (normalized.empty()) return out;
  std::optional<live_index::search::Glob> glob;
  if (normalized.find_first_of("*?[") != std::string::npos) {
    auto compiled = live_index::search::Glob::compile(normalized, live_index::search::GlobMode::Path);
    // A failed compile leaves `glob` empty, so the query falls through to plain_match.
    if (auto* g = std::get_if<live_index::search::Glob>(&compiled)) glob = std::move(*g);
  }
  std::string lowered_query = text::ascii_lower(normalized);
  bool has_slash = normalized.find('/') != std::string::npos;
  auto tokens = live_index::search::lowercase_path_tokens(normalized);
  for (const auto& path : untracked) {
    if (is_hidden_noise_path(path, include_vendor, include_personal_tooling)) continue;
    bool selected = glob ? glob->matches(path) : plain_match(path, lowered_query, has_slash, tokens);
    if (selected) out.push_back(path);
  }
  return out;
}

}  // namespace tessarin::tools::search_tools
