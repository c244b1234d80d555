/*
 * Compares the symbols of each changed file between two sides and lists what was added, removed or
 * modified. Both sides are read from the repository, turned into maps from symbol to fingerprint
 * and compared key by key. The totals are gathered over all paths, and the two display flags only
 * decide how much is printed per file.
 */
#include "protocol/format/symbol_diff.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "git/repo_read.h"
#include "parsing/symbol_hashes.h"
#include "protocol/format/chars.h"
#include "protocol/format/declaration_names.h"

namespace tessarin::protocol::format {
namespace {

// Symbols of one side keyed by name and by which of the same-named
// symbols it is, so that two methods of one name are told apart.
using SymbolKey = std::pair<std::string, std::size_t>;
using SymbolMap = std::map<SymbolKey, std::string>;

// Same-named symbols are numbered in order of appearance, so two `run` methods become (run, 0) and
// (run, 1). If the first one is deleted, the second takes number 0 and is compared with the
// deleted one.
SymbolMap symbol_map(std::string_view path, std::string_view text) {
  auto hashes = parsing::symbol_content_hashes(path, text);
  std::vector<std::pair<std::string, std::string>> items = hashes ? std::move(*hashes) : fallback_symbol_lines(text);
  SymbolMap out;
  std::unordered_map<std::string, std::size_t> seen;
  for (auto& [name, fingerprint] : items) {
    // The count is taken before name is moved into the key below.
    std::size_t occurrence = seen[name]++;
    out.emplace(SymbolKey{std::move(name), occurrence}, std::move(fingerprint));
  }
  return out;
}

std::string read_side(git_repository* repo, std::string_view revision, const std::string& path) {
  // An empty revision stands for the working tree, which is also how the heading prints an empty
  // target.
  auto r = revision.empty() ? git::read_workdir_file(repo, path) : git::read_blob_at_revision(repo, revision, path);
  // A failed read and a missing file both give empty text, so a file found on one side only is
  // still compared.
  if (!r.ok() || !r.value()) return {};
  return std::move(*r.value());
}

}  // namespace

std::string format_name_list(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  // Up to three names are shown in full; five names give the first three and "+2 more".
  if (names.size() <= 3) return fmt::format("{}", fmt::join(names, ", "));
  return fmt::format("{}, ... +{} more", fmt::join(names.begin(), names.begin() + 3, ", "), names.size() - 3);
}

std::string format_symbol_diff(std::string_view base, std::string_view target, const std::vector<std::string>& paths,
                               git_repository* repository, bool compact, bool summary_only) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Symbol diff: {}...{}", base, target.empty() ? std::string_view("working tree") : target));
  lines.push_back(fmt::format("{} files changed", paths.size()));
  lines.emplace_back();
  std::uint64_t added_total = 0, removed_total = 0, modified_total = 0, reported = 0;
  for (const std::string& path : paths) {
    SymbolMap before = symbol_map(path, read_side(repository, base, path));
    SymbolMap after = symbol_map(path, read_side(repository, target, path));
    std::vector<std::string> added, removed, modified;
    for (const auto& [key, fp] : after) {
      auto it = before.find(key);
      if (it == before.end()) {
        added.push_back(key.first);
      } else if (it->second != fp) {
        modified.push_back(key.first);
      }
    }
    for (const auto& [key, fp] : before)
      if (!after.contains(key)) removed.push_back(key.first);
    if (added.empty() && removed.empty() && modified.empty()) continue;
    // The totals are raised before the summary_only test, so the summary line is complete even
    // when no file is listed.
    added_total += added.size();
    removed_total += removed.size();
    modified_total += modified.size();
    ++reported;
    if (summary_only) continue;
    if (compact) {
      std::vector<std::string> groups;
      if (!added.empty()) groups.push_back(fmt::format("+{}: {}", added.size(), format_name_list(added)));
      if (!removed.empty()) groups.push_back(fmt::format("-{}: {}", removed.size(), format_name_list(removed)));
      if (!modified.empty()) groups.push_back(fmt::format("~{}: {}", modified.size(), format_name_list(modified)));
      lines.push_back(fmt::format("  {} ({})", path, fmt::join(groups, ", ")));
    } else {
      lines.push_back(fmt::format("\xE2\x94\x80\xE2\x94\x80 {} \xE2\x94\x80\xE2\x94\x80", path));
      for (auto* group : {&added, &removed, &modified}) std::sort(group->begin(), group->end());
      for (const auto& n : added) lines.push_back("  + " + n);
      for (const auto& n : removed) lines.push_back("  - " + n);
      for (const auto& n : modified) lines.push_back("  ~ " + n);
      lines.emplace_back();
    }
  }
  lines.push_back(
      fmt::format("Summary: +{} added, -{} removed, ~{} modified", added_total, removed_total, modified_total));
  // Paths changed, but no symbol did; the note explains the row of zeros.
  if (added_total == 0 && removed_total == 0 && modified_total == 0 && !paths.empty()) {
    lines.push_back(fmt::format(
        "Note: {} file(s) changed but no symbol boundaries were affected (changes in comments, whitespace, or "
        "non-symbol code).",
        paths.size()));
  }
  // With 5 paths and 3 reported, 2 are counted as omitted. When none was reported, the note above
  // already says so.
  if (compact && reported > 0 && reported < paths.size()) {
    lines.push_back(fmt::format("({} file(s) with only non-symbol changes omitted)", paths.size() - reported));
  }
  return join_lines(lines);
}

}  // namespace tessarin::protocol::format
