/*
 * Draws an indexed repository as an indented text tree. format_repo_map cuts each path to the part
 * below the requested folder, then render_repo_map_tree splits that list one level at a time and
 * recurses into each folder until the depth is reached. The paths in a TreeEntry are views and its
 * entry is a plain pointer, both into the caller's file list, so that list has to outlive the
 * whole rendering. Skipped files take a separate route: they are collected first and their lines
 * are added after the tree.
 */
#include "tools/render/repo_tree.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "tools/render/chars.h"

namespace tessarin::tools::render {
namespace {

using live_index::FileEntry;

std::string_view symbol_word(std::uint64_t n) { return n == 1 ? "symbol" : "symbols"; }

// An empty result means that no tag applies; the caller tests for it so that an untagged line gets
// no trailing space.
std::string_view noise_tag(live_index::NoiseClass c) {
  switch (c) {
    case live_index::NoiseClass::Vendor: return "[vendor]";
    case live_index::NoiseClass::Generated: return "[generated]";
    case live_index::NoiseClass::Ignored: return "[ignored]";
    default: return {};
  }
}

std::string_view skip_label(discovery::AdmissionReason r) {
  switch (r) {
    case discovery::AdmissionReason::Admitted:
      return "skipped";
    case discovery::AdmissionReason::Artifact:
      return "artifact";
    case discovery::AdmissionReason::TooLarge:
      return ">1MB";
    case discovery::AdmissionReason::Binary:
      return "binary";
    default: return ">100MB";
  }
}

// Files of this level and the groups of the folders below it, by name.
struct Level {
  // Kept in input order by split_level; the renderer sorts them.
  std::vector<TreeEntry> files;
  // The ordered map is what makes folders come out sorted by name.
  std::map<std::string_view, std::vector<TreeEntry>> folders;
};

// Splits at the first slash: "main.rs" goes to files, while "src/a/b.rs" goes to folders["src"] as
// "a/b.rs". The shortened paths have the same form as the input, so a group can be split again for
// the next level down.
Level split_level(const std::vector<TreeEntry>& entries) {
  Level l;
  for (const auto& [rel, entry] : entries) {
    std::size_t slash = rel.find('/');
    if (slash == std::string_view::npos) {
      l.files.emplace_back(rel, entry);
    } else {
      l.folders[rel.substr(0, slash)].emplace_back(rel.substr(slash + 1), entry);
    }
  }
  return l;
}

std::uint64_t sum_symbols(const std::vector<TreeEntry>& entries) {
  std::uint64_t s = 0;
  for (const auto& e : entries) s += e.second->symbol_count;
  return s;
}

struct UnderPrefix {
  // An empty prefix accepts every path unchanged.
  std::string_view prefix;
  // The path below the prefix, or none when the path is not under it.
  std::optional<std::string_view> relative(std::string_view path) const {
    // A path equal to the prefix is returned whole, so asking for a single file still lists that
    // file under its full path.
    if (prefix.empty() || path == prefix) return path;
    // The slash test keeps the match on a folder boundary: with prefix "src", "src/a.rs" gives
    // "a.rs" but "srcs/a.rs" gives none. The size test comes first so that the index after the
    // prefix exists.
    if (path.size() > prefix.size() && starts_with(path, prefix) && path[prefix.size()] == '/')
      return path.substr(prefix.size() + 1);
    return std::nullopt;
  }
};

}  // namespace

std::optional<std::string> index_unavailable_message(const live_index::IndexStatusView& view) {
  switch (view.state) {
    case live_index::IndexState::Loading: return std::string("Index is loading... try again shortly.");
    case live_index::IndexState::Ready: return std::nullopt;
    case live_index::IndexState::Degraded:
      // A degraded index without a recorded reason is reported with the circuit breaker text.
      return "Index degraded: " + view.degraded_reason.value_or("circuit breaker tripped");
    default: return std::string("Index not loaded. Call index_folder to index a directory.");
  }
}

// Each bound is exclusive, so 1023 gives "1023 B" and 1024 gives "1 KB". The unit is picked before
// rounding, so a size just below the next bound stays in the smaller unit: 1073741823 bytes print
// as "1024.0 MB".
std::string format_skipped_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) {
    char buf[64];
    // Without a precision, to_chars writes the shortest exact form: 1536 bytes give "1.5" and 1025
    // bytes give "1.0009765625". A value below 1024 with at most ten decimals fits the buffer
    // easily.
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(bytes) / 1024.0);
    return std::string(buf, r.ptr) + " KB";
  }
  if (bytes < 1073741824) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1073741824.0);
}

// Files of a level come before its folders. The top call passes level 1, and a folder is opened
// only while level is below max_depth, so depth 1 shows the top files and one line per top folder;
// depth 0 gives the same.
std::vector<std::string> render_repo_map_tree(const std::vector<TreeEntry>& entries, std::uint32_t level,
                                              std::uint32_t max_depth, std::uint32_t indent) {
  Level l = split_level(entries);
  std::string indent_text(static_cast<std::size_t>(indent) * 2, ' ');
  // The sort is stable, so entries with the same name keep their input order.
  std::stable_sort(l.files.begin(), l.files.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.first < b.first; });
  std::vector<std::string> lines;
  for (const auto& [name, e] : l.files) {
    std::string line = indent_text;
    line += name;
    line += " [";
    line += parsing::language_name(e->language);
    line += "]  (";
    append_number(line, e->symbol_count);
    line += ' ';
    line += symbol_word(e->symbol_count);
    line += ')';
    std::string_view tag = noise_tag(e->noise_class);
    if (!tag.empty()) {
      line += ' ';
      line += tag;
    }
    lines.push_back(std::move(line));
  }
  for (const auto& [folder, group] : l.folders) {
    // The totals cover the whole subtree, so a folder closed by the depth limit still reports
    // everything below it.
    std::uint64_t symbols = sum_symbols(group);
    std::string line = indent_text;
    line += folder;
    line += "/  (";
    append_number(line, count_tree_files(group));
    line += " files, ";
    append_number(line, symbols);
    line += ' ';
    line += symbol_word(symbols);
    line += ')';
    lines.push_back(std::move(line));
    if (level < max_depth) {
      auto sub = render_repo_map_tree(group, level + 1, max_depth, indent + 1);
      std::move(sub.begin(), sub.end(), std::back_inserter(lines));
    }
  }
  return lines;
}

// Counts folders at all levels, whatever depth is drawn: "a/x.rs" and "a/b/y.rs" give 1 for "a"
// plus 1 for "b", so 2.
std::uint64_t count_tree_directories(const std::vector<TreeEntry>& entries) {
  Level l = split_level(entries);
  std::uint64_t n = l.folders.size();
  for (const auto& [name, group] : l.folders) n += count_tree_directories(group);
  return n;
}

std::uint64_t count_tree_files(const std::vector<TreeEntry>& entries) { return entries.size(); }

std::string format_repo_map(const std::vector<FileEntry>& files, const std::vector<live_index::SkippedFile>& skipped,
                            std::string_view path, std::uint32_t depth) {
  // Slashes at both ends are dropped, so "/src/" and "src" select the same folder and "/" selects
  // the whole repository.
  std::string_view prefix = path;
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  UnderPrefix under{prefix};

  std::vector<std::pair<std::string_view, std::string>> skipped_lines;
  std::uint64_t hard_skipped = 0;
  for (const auto& s : skipped) {
    auto rel = under.relative(s.relative_path);
    if (!rel) continue;
    // Files with metadata only get a line of their own, hard-skipped ones are merely counted, and
    // other tiers are passed over.
    if (s.admission.tier == discovery::AdmissionTier::MetadataOnly) {
      std::string tag = "[skipped: ";
      tag += skip_label(s.admission.reason);
      tag += ", ";
      tag += format_skipped_size(s.size);
      tag += ']';
      skipped_lines.emplace_back(*rel, std::move(tag));
    } else if (s.admission.tier == discovery::AdmissionTier::HardSkipped) {
      ++hard_skipped;
    }
  }

  std::vector<TreeEntry> entries;
  for (const auto& f : files) {
    if (auto rel = under.relative(f.path)) entries.emplace_back(*rel, &f);
  }
  std::vector<std::string> lines;
  std::optional<std::string> summary;
  // Skipped files may still be listed below this message; only the summary line is left out.
  if (entries.empty()) {
    lines.push_back(fmt::format("No source files found under '{}'", prefix.empty() ? std::string_view(".") : prefix));
  } else {
    lines = render_repo_map_tree(entries, 1, depth, 0);
    std::uint64_t symbols = sum_symbols(entries);
    summary = fmt::format("{} directories, {} files, {} {}", count_tree_directories(entries), entries.size(), symbols,
                          symbol_word(symbols));
  }
  std::stable_sort(skipped_lines.begin(), skipped_lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [rel, tag] : skipped_lines) {
    // Indents by the number of folders in the path: "a/b/c.bin" has two slashes, so "c.bin" gets
    // four spaces. The depth limit does not apply to these lines.
    std::string line(static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) * 2, ' ');
    std::size_t slash = rel.rfind('/');
    line += slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    line += "  ";
    line += tag;
    lines.push_back(std::move(line));
  }
  if (summary) lines.push_back(std::move(*summary));
  if (hard_skipped != 0) {
    lines.push_back(fmt::format("{} hard-skipped {} not shown (>100MB)", hard_skipped,
                                hard_skipped == 1 ? "artifact" : "artifacts"));
  }
  return join_lines(lines);
}

// A plain text prefix with no folder boundary: "src/a" selects "src/a/x.rs" and also "src/ab.rs".
// Entries are copied in their input order.
std::vector<FileEntry> filter_files_by_path_prefix(const std::vector<FileEntry>& files, std::string_view path) {
  std::vector<FileEntry> out;
  for (const auto& f : files)
    if (starts_with(f.path, path)) out.push_back(f);
  return out;
}

std::vector<FileEntry> take_first_files(const std::vector<FileEntry>& files, std::uint64_t n) {
  // The minimum is taken in 64 bits before narrowing, so a count beyond the list just returns the
  // full list.
  auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, files.size()));
  return {files.begin(), files.begin() + static_cast<std::ptrdiff_t>(k)};
}

}  // namespace tessarin::tools::render
