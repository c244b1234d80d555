/*
 * Renders lists of related code as text or as graph source. The dependents renderers share one
 * pattern: an empty list returns a plain sentence, otherwise the first files up to a limit are
 * written in the order given and a final entry tells how many were left out. Both graph forms take
 * their edge labels from dependent_edge_label and draw edges from the dependent file to the
 * target. Lines are collected in a vector and joined at the end.
 */
#include "tools/render/relations.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "tools/render/chars.h"

namespace tessarin::tools::render {
namespace {

using live_index::FileDependent;

std::string no_dependents_text(std::string_view path) {
  return fmt::format(
      "No file-level dependents found for \"{}\"\nTip: use find_references(name=\"<symbol>\", path=\"{}\") for "
      "symbol-level callers/usages.",
      path, path);
}

void dependents_header(std::vector<std::string>& lines, const std::vector<FileDependent>& dependents,
                       std::string_view path) {
  lines.push_back(fmt::format("File-level dependency graph: {} files depend on {}", dependents.size(), path));
  lines.emplace_back(
      "Need symbol-level callers/usages instead? Use find_references(name=\"<symbol>\", path=\"<file>\").");
}

// Inside a quoted DOT string a bare quote would end the name early and a backslash would start an
// escape, so both get a backslash in front.
std::string dot_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

// The minimum is taken in 64 bits before narrowing; as it cannot exceed total, the cast loses
// nothing. A limit of 0 shows nothing rather than everything.
std::size_t shown_count(std::uint64_t limit, std::size_t total) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit, total));
}

// Mermaid ids that stay distinct: a path whose id another path already
// took gets "_2", "_3" and so on.
class MermaidIds {
 public:
  // Asking again for the same path returns the same id, so a file that appears twice remains one
  // node. Different paths can reduce to one id: "a-b.cc" and "a_b.cc" both give "a_b_cc", and the
  // second to arrive becomes "a_b_cc_2".
  std::string id_for(std::string_view path) {
    if (auto it = by_path_.find(std::string(path)); it != by_path_.end()) return it->second;
    std::string id = unique(mermaid_node_id(path));
    by_path_.emplace(std::string(path), id);
    return id;
  }
  // Reserves the id it returns, including suffixed ones, so a later base that happens to equal an
  // earlier "_2" id is moved on as well.
  std::string unique(std::string base) {
    std::string id = base;
    for (std::uint64_t n = 2; used_.contains(id); ++n) id = base + "_" + std::to_string(n);
    used_.insert(id);
    return id;
  }

 private:
  std::unordered_map<std::string, std::string> by_path_;
  std::unordered_set<std::string> used_;
};

}  // namespace

std::string format_nearby_siblings(const std::vector<SiblingEntry>& siblings, std::uint64_t more) {
  std::string out = "\nNearby siblings:";
  for (const auto& s : siblings) {
    out += "\n  ";
    append_padded(out, s.kind, 12);
    out += ' ';
    append_padded(out, s.name, 30);
    out += fmt::format(" {}-{}", s.start_line, s.end_line);
  }
  // The number comes from the caller, which has already cut the list; nothing is dropped here.
  if (more > 0) out += fmt::format("\n  ... and {} more siblings", more);
  return out;
}

std::string format_implementations(const std::vector<live_index::ImplementationEntry>& entries, std::string_view name,
                                   std::uint64_t limit_a, std::uint64_t limit_b) {
  if (entries.empty()) return fmt::format("No implementations found for \"{}\"", name);
  // The product saturates instead of wrapping: 2^63 times 4 would otherwise become 0 and hide all
  // entries. The test for zero guards the division. If either limit is 0, the cap is 0 and only
  // the heading and the "more" line remain.
  std::uint64_t cap = limit_b != 0 && limit_a > UINT64_MAX / limit_b ? UINT64_MAX : limit_a * limit_b;
  std::size_t listed = shown_count(cap, entries.size());
  std::vector<std::string> lines{fmt::format("{} implementation(s) found for \"{}\"", entries.size(), name), ""};
  const std::string* group = nullptr;
  for (std::size_t i = 0; i < listed; ++i) {
    const auto& e = entries[i];
    // A heading is written whenever the trait differs from the previous entry's, so entries must
    // arrive grouped by trait; an ungrouped list would repeat headings. The pointer refers to a
    // string in entries and avoids a copy.
    if (group == nullptr || *group != e.trait_name) {
      if (group != nullptr) lines.emplace_back();
      lines.push_back(fmt::format("trait/interface {}:", e.trait_name));
      group = &e.trait_name;
    }
    lines.push_back(fmt::format("  {} ({}:{})", e.type_name, e.path, e.line));
  }
  if (listed < entries.size()) {
    lines.emplace_back();
    lines.push_back(fmt::format("... and {} more", entries.size() - listed));
  }
  return join_lines(lines);
}

std::string format_file_dependents(const std::vector<FileDependent>& dependents, std::string_view path,
                                   const DependentsLimits& limits) {
  if (dependents.empty()) return no_dependents_text(path);
  std::vector<std::string> lines;
  dependents_header(lines, dependents, path);
  lines.emplace_back();
  std::size_t files = shown_count(limits.max_files, dependents.size());
  for (std::size_t i = 0; i < files; ++i) {
    const auto& d = dependents[i];
    lines.push_back(d.path);
    std::size_t refs = shown_count(limits.max_refs_per_file, d.references.size());
    for (std::size_t k = 0; k < refs; ++k) {
      const auto& r = d.references[k];
      lines.push_back(fmt::format("  {}: {}   [{}]", r.line, r.line_text, r.kind));
    }
    // The remainder is counted per file: 7 references with a limit of 5 end in "... and 2 more
    // references".
    if (d.references.size() > refs) lines.push_back(fmt::format("  ... and {} more references", d.references.size() - refs));
    // The blank line parts this file from whatever follows. After the last file it is stripped
    // again before joining, unless the "more files" line comes behind it.
    lines.emplace_back();
  }
  if (dependents.size() > files) lines.push_back(fmt::format("... and {} more files", dependents.size() - files));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return join_lines(lines);
}

std::string format_file_dependents_compact(const std::vector<FileDependent>& dependents, std::string_view path,
                                           const DependentsLimits& limits) {
  if (dependents.empty()) return no_dependents_text(path);
  std::vector<std::string> lines;
  dependents_header(lines, dependents, path);
  std::size_t files = shown_count(limits.max_files, dependents.size());
  for (std::size_t i = 0; i < files; ++i) {
    const auto& d = dependents[i];
    // With a reference limit of 0, or a file without references, only the bare path is listed,
    // without indentation or counts.
    if (limits.max_refs_per_file > 0 && !d.references.empty()) {
      std::vector<std::string_view> kinds;
      std::size_t refs = shown_count(limits.max_refs_per_file, d.references.size());
      for (std::size_t k = 0; k < refs; ++k) kinds.push_back(d.references[k].kind);
      // std::unique removes only neighbouring duplicates, hence the sort. The kinds come from the
      // references within the limit, while the printed count covers all of them, so a kind that
      // first occurs beyond the limit is not named.
      std::sort(kinds.begin(), kinds.end());
      kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
      lines.push_back(fmt::format("  {}  ({} refs: {})", d.path, d.references.size(), fmt::join(kinds, ", ")));
    } else {
      lines.push_back(d.path);
    }
  }
  if (dependents.size() > files) lines.push_back(fmt::format("... and {} more files", dependents.size() - files));
  return join_lines(lines);
}

std::string dependent_edge_label(const FileDependent& d) {
  std::vector<std::string_view> names;
  std::size_t k = 0;
  // Stops as soon as three distinct names are found, in order of first appearance; the linear
  // search is cheap because names never holds more than three.
  for (; k < d.references.size() && names.size() < 3; ++k) {
    std::string_view n = d.references[k].name;
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  if (names.empty()) return "0 refs";
  std::string out = fmt::format("{}", fmt::join(names, ", "));
  // The number is references minus names shown, so repeats count too: references a, a, b, c, d
  // give "a, b, c +2", and a, a gives "a +1".
  if (d.references.size() > names.size()) out += fmt::format(" +{}", d.references.size() - names.size());
  return out;
}

std::string render_dependents_dot(const std::vector<FileDependent>& dependents, std::string_view path,
                                  std::uint64_t max_files) {
  if (dependents.empty()) return fmt::format("No dependents found for \"{}\"", path);
  std::string target = dot_escape(path);
  std::vector<std::string> lines{"digraph dependents {", "    rankdir=LR;",
                                 fmt::format("    \"{}\" [shape=box, style=bold];", target)};
  std::size_t files = shown_count(max_files, dependents.size());
  for (std::size_t i = 0; i < files; ++i) {
    lines.push_back(fmt::format("    \"{}\" -> \"{}\" [label=\"{}\"];", dot_escape(dependents[i].path), target,
                                dependent_edge_label(dependents[i])));
  }
  if (dependents.size() > files) {
    // This text serves as the node's name in DOT, with no separate id. The dashed edge sets it
    // apart from real files.
    lines.push_back(fmt::format("    \"... and {} more\" -> \"{}\" [style=dashed];", dependents.size() - files, target));
  }
  lines.emplace_back("}");
  return join_lines(lines);
}

std::string mermaid_node_id(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t n = 0;
    // scalar_at reports the length through n even when it finds no valid character; the loop
    // advances by n, so a length of 0 would never end. Bytes that do not decode become "_", like
    // punctuation: "src/a.cc" gives "src_a_cc".
    auto cp = scalar_at(path, i, n);
    if (cp && is_unicode_alphanumeric(*cp)) {
      out.append(path.substr(i, n));
    } else {
      out += '_';
    }
    i += n;
  }
  return out;
}

std::string render_dependents_mermaid(const std::vector<FileDependent>& dependents, std::string_view path,
                                      std::uint64_t max_files) {
  if (dependents.empty()) return fmt::format("No dependents found for \"{}\"", path);
  MermaidIds ids;
  // The target is registered before the dependents so that it keeps the plain id and a dependent
  // with a clashing path takes the suffix.
  std::string target = ids.id_for(path);
  std::vector<std::string> lines{"flowchart LR", fmt::format("    {}[\"{}\"]", target, path)};
  std::size_t files = shown_count(max_files, dependents.size());
  for (std::size_t i = 0; i < files; ++i) {
    const auto& d = dependents[i];
    lines.push_back(fmt::format("    {}[\"{}\"] -->|\"{}\"| {}", ids.id_for(d.path), d.path, dependent_edge_label(d), target));
  }
  if (dependents.size() > files) {
    // Reserved through unique and not id_for because it stands for no path. It comes after the
    // loop, when the ids of the shown files are taken: if one of them is "more", this node becomes
    // "more_2" and the two do not merge.
    lines.push_back(fmt::format("    {}[\"... and {} more files\"] --> {}", ids.unique("more"), dependents.size() - files,
                                target));
  }
  return join_lines(lines);
}

}  // namespace tessarin::tools::render
