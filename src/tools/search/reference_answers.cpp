/*
 * Turns grouped references and implementation entries into answer text and into the fields of the
 * provenance footer. Indexed hits come in as groups; usages found by scanning Rust text are merged
 * into them, with a shared set of byte spans keeping one site from being counted twice. The
 * renderers and the completeness text apply the same caps, so what the footer says was omitted
 * matches what the list leaves out. Totals describe everything found, while the groups may hold
 * less.
 */
#include "tools/search/reference_answers.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/text.h"
#include "live_index/relations/qualified_usages.h"
#include "live_index/trigram/trigram.h"
#include "live_index/trigram/trigram_cursor.h"
#include "tools/render/chars.h"
#include "tools/render/provenance.h"

namespace tessarin::tools::search_tools {

namespace {

using live_index::GroupedReferences;
using live_index::ReferenceGroup;

std::string no_references_text(std::string_view name) {
  return fmt::format(
      "No references found for \"{0}\". Either the name is misspelled (try search_symbols(query={0})), it has no "
      "callers (public API, entry point, or dead code), or you wanted implementors (try find_references with "
      "mode=implementations).",
      name);
}

// The builtin-type filter's count and the way to see what it left out: a
// name it hid is never reported as having no callers.
std::string builtin_filtered_text(std::string_view name, std::uint64_t filtered) {
  return fmt::format(
      "{} reference(s) to \"{}\" left out where it names a builtin type \xE2\x80\x94 search_text(query=\"{}\", "
      "whole_word=true) lists them.",
      filtered, name, name);
}

// What the selector left out as belonging to other definitions of the name.
std::string ambiguous_text(std::string_view name, std::uint64_t ambiguous) {
  return fmt::format(
      "{} same-name reference(s) to \"{}\" left out as ambiguous (another definition may explain them) "
      "\xE2\x80\x94 find_references(name=\"{}\") without path lists them.",
      ambiguous, name, name);
}

// Chooses the explanation for an empty result. Ambiguous matches are reported ahead of
// builtin-filtered ones, and only when both counts are zero does the text suggest a misspelling or
// a lack of callers.
std::string no_references_text(const GroupedReferences& g, std::string_view name) {
  if (g.ambiguous > 0) {
    return fmt::format("No references found for \"{}\" that resolve to this definition (partial). {}", name,
                       ambiguous_text(name, g.ambiguous));
  }
  if (g.builtin_filtered == 0) return no_references_text(name);
  return fmt::format("No references found for \"{}\" outside builtin type names. {}", name,
                     builtin_filtered_text(name, g.builtin_filtered));
}

std::string common_identifier_note(std::string_view name) {
  return fmt::format(
      "Note: '{}' is a very common identifier \xE2\x80\x94 results may include unrelated symbols. Add path or "
      "symbol_kind to scope the search.",
      name);
}

// Counts files by the file cap alone. That agrees with the walk below when `max_total` is `limit *
// max_per_file`, since reaching that total takes `limit` full groups.
std::uint64_t shown_file_count(const GroupedReferences& g, const ResultLimits& limits) {
  return std::min<std::uint64_t>(limits.limit, g.groups.size());
}

// The walk both renderers share: which hits of which groups are shown.
template <typename OnGroup, typename OnHit, typename OnLeftOut>
void walk_shown(const GroupedReferences& g, const ResultLimits& limits, OnGroup on_group, OnHit on_hit,
                OnLeftOut on_left_out) {
  std::uint64_t walked = 0;
  std::uint64_t shown = 0;
  for (const ReferenceGroup& group : g.groups) {
    // Checked before a group is announced, so no file heading appears without room for a hit under
    // it.
    if (walked >= limits.limit || shown >= limits.max_total) break;
    ++walked;
    on_group(group);
    std::uint64_t in_group = 0;
    std::uint64_t left = 0;
    for (std::size_t i = 0; i < group.hits.size(); ++i) {
      if (in_group >= limits.max_per_file || shown >= limits.max_total) {
        // Everything from the current hit on is left out. With a cap of 10 and 13 hits, the loop
        // stops at i = 10 and reports 3.
        left = group.hits.size() - i;
        break;
      }
      ++in_group;
      ++shown;
      on_hit(group.hits[i]);
    }
    // Called for each walked group, also with 0, which the full renderer uses to put a blank line
    // after every file.
    on_left_out(left);
  }
}

// Each group ends with a blank line, so the last one would leave the answer with a trailing gap.
// The blanks are removed from the caller's own vector.
std::string join_without_trailing_blanks(std::vector<std::string>& lines) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return render::join_lines(lines);
}

// The files whose trigrams can hold `name` (all files for a short name).
template <typename F>
void for_each_candidate_file(const live_index::LiveIndex& index, std::string_view name, F&& f) {
  // A name under three bytes has no trigram to look up, so every file is a candidate.
  if (name.size() < 3) {
    index.files.for_each([&](const std::string&, const std::shared_ptr<const live_index::IndexedFile>& file) { f(*file); });
    return;
  }
  std::vector<live_index::PostingCursor> cursors;
  // Trigrams are lowered and say nothing about position, so a candidate may hold the name in
  // another case or only its pieces. The callback has to check the content itself.
  const live_index::TrigramSet trigrams = live_index::extract_lowered_trigrams(name);
  for (std::uint32_t key : trigrams.keys()) {
    live_index::PostingCursor c(index.trigrams, key);
    if (c.done()) return;  // no file holds this trigram, so none holds the name
    cursors.push_back(c);
  }
  for (std::uint64_t id : live_index::intersect_postings(std::move(cursors))) {
    const std::string* path = index.trigrams.path_of(id);
    // Ids without a path, and paths the index no longer holds a file for, are skipped.
    if (path == nullptr) continue;
    if (const auto* file = index.file(*path)) f(*file);
  }
}

}  // namespace

// Builds the set of known sites, keyed by path and byte range. Hits without a reference record
// have no range and are skipped; equal ranges collapse into one.
ReferenceSpanSet collect_reference_spans(const std::vector<live_index::ReferenceHit>& hits) {
  ReferenceSpanSet spans;
  for (const auto& h : hits) {
    if (h.reference != nullptr) spans.insert({std::string(h.path), h.reference->byte_start, h.reference->byte_end});
  }
  return spans;
}

// Scans the text of Rust candidate files for the name inside qualified paths. The result is raw:
// it may repeat references the index already has, which `merge_qualified_usages` sorts out.
std::vector<PathQualifiedUsage> collect_qualified_usages(std::string_view name, const live_index::LiveIndex& index) {
  std::vector<PathQualifiedUsage> out;
  for_each_candidate_file(index, name, [&](const live_index::IndexedFile& file) {
    if (file.language != parsing::LanguageId::Rust) return;
    if (!live_index::contains_qualified_occurrence(file.content, name)) return;
    // Content that isn't valid UTF-8 is skipped whole, as its line text would end up in the
    // answer.
    if (!text::is_valid_utf8(file.content)) return;
    for (auto& u : live_index::scan_qualified_usages(file.content, name)) {
      auto start = static_cast<std::uint32_t>(u.offset);
      // The range is half open and covers the name alone: offset 120 with a four-byte name gives
      // 120 to 124.
      out.push_back({file.relative_path, std::move(u.line_text), start,
                     static_cast<std::uint32_t>(start + name.size()), static_cast<std::uint32_t>(u.line), u.in_code});
    }
  });
  return out;
}

// Adds scanned usages that no known span accounts for, then brings totals and group order up to
// date. `spans` is extended with what was added, so a later merge using the same set sees these
// sites too.
void merge_qualified_usages(GroupedReferences& groups, std::vector<PathQualifiedUsage> usages, ReferenceSpanSet& spans) {
  std::unordered_set<std::string> paths;
  // Files are gathered from the spans as well as the groups, because a cap may have kept a file
  // with hits out of the groups and it must still count in `total_files`.
  for (const auto& s : spans) paths.insert(s.path);
  for (const auto& g : groups.groups) paths.insert(g.path);
  // Usages are appended in this order, so within a file they follow line order, after the indexed
  // hits already there.
  std::stable_sort(usages.begin(), usages.end(), [](const PathQualifiedUsage& a, const PathQualifiedUsage& b) {
    return std::tie(a.path, a.line, a.start) < std::tie(b.path, b.line, b.start);
  });
  // A usage inside an indexed reference's range is that reference: the whole
  // "self::a::b" of a use, for each of the name's occurrences in it.
  std::unordered_map<std::string_view, std::vector<std::pair<std::uint32_t, std::uint32_t>>> covering;
  // Keys are views of path strings owned by `spans`, and the loop below inserts into that set
  // while they are in use. This relies on its elements staying in place when others are added.
  for (const auto& s : spans) covering[s.path].emplace_back(s.start, s.end);
  auto covered = [&](const PathQualifiedUsage& u) {
    auto it = covering.find(u.path);
    return it != covering.end() && std::any_of(it->second.begin(), it->second.end(), [&](const auto& r) {
             // Containment, not equality: an indexed reference at 100 to 115 accounts for a usage
             // at 106 to 109.
             return r.first <= u.start && u.end <= r.second;
           });
  };
  std::uint64_t added = 0;
  for (auto& u : usages) {
    // `covered` knows only the spans present before the loop. The insertion catches the rest,
    // since it fails for a usage with exactly the same range as one already added.
    if (covered(u) || !spans.insert({u.path, u.start, u.end}).second) continue;
    // The scan's confidence goes into the `enclosing` field, so the renderers print it where an
    // indexed hit shows its enclosing symbol.
    live_index::ContextLine line{std::move(u.line_text), u.line, true,
                                 fmt::format("[qualified-path scan: {}]", u.confident ? "confident" : "uncertain")};
    auto it = std::find_if(groups.groups.begin(), groups.groups.end(),
                           [&u](const ReferenceGroup& g) { return g.path == u.path; });
    if (it == groups.groups.end()) {
      groups.groups.push_back({u.path, {}});
      it = std::prev(groups.groups.end());
    }
    // Each usage becomes a hit of its own with a single line, without surrounding context.
    it->hits.push_back({std::move(line)});
    paths.insert(u.path);
    ++added;
  }
  if (added == 0) return;
  groups.total_references += added;
  // Recomputed from the union rather than increased. With spans in a.rs and b.rs, only a.rs
  // grouped and a new usage in c.rs, the total becomes 3.
  groups.total_files = paths.size();
  if (groups.groups.size() >= 2) {
    // New groups were appended at the end, so path order has to be restored. With fewer than two
    // groups there is nothing to order.
    std::stable_sort(groups.groups.begin(), groups.groups.end(),
                     [](const ReferenceGroup& a, const ReferenceGroup& b) { return a.path < b.path; });
  }
}

// Full form: a header, notes, then per file the path, its hits with context lines, and what the
// caps left out.
std::string format_reference_groups(const GroupedReferences& g, std::string_view name, const ResultLimits& limits) {
  if (g.total_references == 0) return no_references_text(g, name);
  const std::uint64_t s = shown_file_count(g, limits);
  std::vector<std::string> lines;
  // The header gives totals, not shown counts: 30 files under a limit of 20 read as "across 30
  // files (showing 20)".
  lines.push_back(s < g.total_files
                      ? fmt::format("{} references across {} files (showing {})  [1.00]", g.total_references,
                                    g.total_files, s)
                      : fmt::format("{} references in {} files  [1.00]", g.total_references, g.total_files));
  // Judged by the total found, so the note appears even when the caps leave only a few references
  // visible.
  if (g.total_references > 50) lines.push_back(common_identifier_note(name));
  if (g.builtin_filtered > 0) lines.push_back("Note: " + builtin_filtered_text(name, g.builtin_filtered));
  if (g.ambiguous > 0) lines.push_back("Note: " + ambiguous_text(name, g.ambiguous));
  lines.emplace_back();
  walk_shown(
      g, limits, [&](const ReferenceGroup& group) { lines.push_back(group.path); },
      [&](const std::vector<live_index::ContextLine>& hit) {
        for (const auto& l : hit) {
          // Only a match line with a known enclosing symbol gets the second column, its text
          // padded to 40. Context lines, and matches outside a symbol, are printed as they are.
          if (l.is_match && l.enclosing) {
            std::string out = fmt::format("  {}: ", l.line);
            render::append_padded(out, l.text, 40);
            out += *l.enclosing;
            lines.push_back(std::move(out));
          } else {
            lines.push_back(fmt::format("  {}: {}", l.line, l.text));
          }
        }
      },
      [&](std::uint64_t left) {
        if (left > 0) lines.push_back(fmt::format("  ... and {} more references", left));
        lines.emplace_back();
      });
  // Files beyond the cap are counted against `total_files`, so those that never made it into a
  // group are included.
  if (s < g.total_files) lines.push_back(fmt::format("... and {} more files", g.total_files - s));
  return join_without_trailing_blanks(lines);
}

// Same walk and caps as the full form, but each match shrinks to its line number and enclosing
// symbol; source text and context lines are dropped. No blank lines are added, so none need
// trimming.
std::string format_reference_groups_compact(const GroupedReferences& g, std::string_view name,
                                            const ResultLimits& limits) {
  if (g.total_references == 0) return no_references_text(g, name);
  const std::uint64_t s = shown_file_count(g, limits);
  std::vector<std::string> lines;
  lines.push_back(s < g.total_files ? fmt::format("{} references to \"{}\" across {} files (showing {})",
                                                  g.total_references, name, g.total_files, s)
                                    : fmt::format("{} references to \"{}\" in {} files", g.total_references, name,
                                                  g.total_files));
  if (g.total_references > 50) lines.push_back(common_identifier_note(name));
  if (g.builtin_filtered > 0) lines.push_back("Note: " + builtin_filtered_text(name, g.builtin_filtered));
  if (g.ambiguous > 0) lines.push_back("Note: " + ambiguous_text(name, g.ambiguous));
  walk_shown(
      g, limits, [&](const ReferenceGroup& group) { lines.push_back(group.path); },
      [&](const std::vector<live_index::ContextLine>& hit) {
        for (const auto& l : hit) {
          if (l.is_match) lines.push_back(fmt::format("  :{} {}", l.line, l.enclosing.value_or("")));
        }
      },
      [&](std::uint64_t left) {
        if (left > 0) lines.push_back(fmt::format("  ... and {} more", left));
      });
  if (s < g.total_files) lines.push_back(fmt::format("... and {} more files", g.total_files - s));
  return render::join_lines(lines);
}

// The order of the tests sets the priority. A path with a line selector is "exact"; a line without
// a path has no effect here, and a kind such as "call" turns a name match into a filtered one.
std::string_view reference_match_type(const FindReferencesInput& in, std::string_view mode) {
  if (mode == "implementations") return "constrained (implementations mode)";
  if (in.path) return in.symbol_line ? "exact" : "constrained (path-scoped symbol)";
  if (in.symbol_kind) return "constrained (repo-wide filtered symbol)";
  if (!in.kind || *in.kind == "all") return "constrained (repo-wide name match)";
  return "constrained (repo-wide filtered symbol)";
}

std::string reference_scope(const FindReferencesInput& in, std::string_view mode) {
  if (mode == "implementations") {
    return fmt::format("repo-wide implementations for symbol token `{}`; direction `{}`", in.name,
                       in.direction.value_or("auto"));
  }
  std::vector<std::string> parts;
  parts.push_back(in.path ? fmt::format("path `{}`", *in.path) : fmt::format("repo-wide symbol token `{}`", in.name));
  if (in.symbol_line) parts.push_back(fmt::format("exact selector line {}", *in.symbol_line));
  if (in.symbol_kind) parts.push_back(fmt::format("symbol kind `{}`", *in.symbol_kind));
  if (in.kind && *in.kind != "all") parts.push_back(fmt::format("reference kind `{}`", *in.kind));
  return fmt::format("{}", fmt::join(parts, "; "));
}

// Repeats the arithmetic of `walk_shown` without rendering, so the two must change together.
std::string reference_completeness(const GroupedReferences& g, const ResultLimits& limits) {
  std::uint64_t sum = 0;
  std::uint64_t walked = 0;
  for (const ReferenceGroup& group : g.groups) {
    if (walked >= limits.limit || sum >= limits.max_total) break;
    ++walked;
    // The loop test keeps `sum` below `max_total`, so the subtraction can't wrap. Under a per-file
    // cap of 10, groups of 13 and 4 hits add 10 and 4; of 17 references, 3 are reported as
    // omitted.
    sum += std::min<std::uint64_t>({limits.max_per_file, group.hits.size(), limits.max_total - sum});
  }
  const std::uint64_t s = shown_file_count(g, limits);
  // References left out as ambiguous make the answer partial even when everything grouped is
  // shown.
  if (g.ambiguous > 0) {
    std::string out = fmt::format("partial; {} ambiguous same-name reference(s) left out", g.ambiguous);
    if (sum < g.total_references) out += fmt::format("; {} reference(s) omitted by result cap", g.total_references - sum);
    if (s < g.total_files) out += fmt::format("; {} file(s) omitted", g.total_files - s);
    return out;
  }
  // Both conditions are needed, because hits and files can be cut independently.
  // `references_answer` tests for the leading "full", so that word must stay first in both texts.
  if (sum >= g.total_references && s >= g.total_files) {
    if (g.builtin_filtered > 0)
      return fmt::format("full for current scope; {} builtin-type-filtered match(es) suppressed", g.builtin_filtered);
    return "full for current scope";
  }
  std::vector<std::string> parts{"truncated by result cap"};
  if (sum < g.total_references) parts.push_back(fmt::format("{} reference(s) omitted", g.total_references - sum));
  if (s < g.total_files) parts.push_back(fmt::format("{} file(s) omitted", g.total_files - s));
  return fmt::format("{}", fmt::join(parts, "; "));
}

// One file with a diagnostic makes the whole result partial. Paths the index doesn't hold are
// passed over, and an empty list reads as parsed.
std::string_view parse_state_of_paths(const live_index::LiveIndex& index, const std::vector<std::string_view>& paths) {
  std::string key;
  for (std::string_view p : paths) {
    key.assign(p);
    const auto* f = index.file(key);
    if (f != nullptr && f->diagnostic) return "partial";
  }
  return "parsed";
}

// Looks at all groups, including those the file cap keeps out of the rendered list.
std::string_view parse_state_of_result_paths(const live_index::LiveIndex& index, const GroupedReferences& groups) {
  std::vector<std::string_view> paths;
  for (const auto& g : groups.groups) paths.push_back(g.path);
  return parse_state_of_paths(index, paths);
}

std::string_view parse_state_of_implementations(const live_index::LiveIndex& index,
                                                const std::vector<live_index::ImplementationEntry>& hits) {
  std::vector<std::string_view> paths;
  for (const auto& h : hits) paths.push_back(h.path);
  return parse_state_of_paths(index, paths);
}

std::string reference_anchors(const GroupedReferences& groups) {
  std::vector<std::string> anchors;
  for (const auto& g : groups.groups) {
    for (const auto& hit : g.hits) {
      for (const auto& l : hit) {
        // The break leaves only the innermost loop; the outer ones run on, but this test stops
        // them adding a fourth anchor. Context lines are not used as anchors.
        if (anchors.size() == 3) break;
        if (l.is_match) anchors.push_back(fmt::format("{}:{}", g.path, l.line));
      }
    }
  }
  return render::format_evidence_anchors(std::move(anchors), "reference anchors");
}

std::string implementation_anchors(const std::vector<live_index::ImplementationEntry>& hits) {
  std::vector<std::string> anchors;
  // The entries' lines are 1-based already.
  for (std::size_t i = 0; i < hits.size() && i < 3; ++i) anchors.push_back(fmt::format("{}:{}", hits[i].path, hits[i].line));
  return render::format_evidence_anchors(std::move(anchors), "implementation anchors");
}

std::string implementation_completeness(std::uint64_t count, std::uint64_t file_cap, std::uint64_t per_file_cap) {
  // With caps of 100 files and 50 per file the product is 5000, so 5200 entries are reported as
  // 200 omitted.
  const std::uint64_t cap = file_cap * per_file_cap;
  if (cap < count) return fmt::format("truncated by result cap ({} implementation entry(s) omitted)", count - cap);
  return "full for current scope";
}

namespace {
template <typename Pred>
bool any_symbol(const live_index::LiveIndex& index, Pred pred) {
  bool found = false;
  index.files.for_each([&](const std::string&, const std::shared_ptr<const live_index::IndexedFile>& file) {
    // The walk offers no early stop here, so once a match is found the remaining files return at
    // once.
    if (found) return;
    found = std::any_of(file->symbols.begin(), file->symbols.end(), pred);
  });
  return found;
}
}  // namespace

// Traits and interfaces are deliberately absent from the kinds: a true result makes
// `implementations_answer` say that the name is not one of them.
bool name_defined_as_type(const live_index::LiveIndex& index, std::string_view name) {
  using K = parsing::SymbolKind;
  return any_symbol(index, [name](const parsing::SymbolRecord& s) {
    return s.name == name && (s.kind == K::Class || s.kind == K::Struct || s.kind == K::Enum);
  });
}

// Accepts any symbol kind. The comparison is exact, so case matters and a qualified name matches
// only a symbol recorded under that same text.
bool name_defined_anywhere(const live_index::LiveIndex& index, std::string_view name) {
  return any_symbol(index, [name](const parsing::SymbolRecord& s) { return s.name == name; });
}

}  // namespace tessarin::tools::search_tools
