/*
 * Applies a batch of symbol edits to several files so that they are written together or not at
 * all. Every edit is first resolved to a byte range in one index version, then checked for
 * overlaps within its file, then applied to a copy of the text in memory; writing starts only
 * after all files are planned. Within a file the edits run from the highest offset down, which
 * keeps the ranges still to be used valid. A content hash taken at resolution ties those ranges to
 * the text they were measured in.
 */
#include "tools/edit/apply/batch_edit.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "common/text.h"
#include "edit_safety/paths.h"
#include "live_index/version/file_lookup.h"
#include "tools/edit/apply/answer.h"
#include "tools/edit/apply/batch_write.h"
#include "tools/edit/apply/target.h"
#include "tools/edit/apply/text_ops.h"
#include "tools/edit/apply/write_lock.h"
#include "tools/edit/apply/write_route.h"

namespace fs = std::filesystem;

namespace tessarin::tools::edit {

namespace {

// The byte offsets in symbol mean something only for the text with this content_hash, which is why
// the hash travels with them until the edit is applied.
struct ResolvedEdit {
  std::string path;
  parsing::SymbolRecord symbol;
  std::size_t edit_index = 0;
  parsing::LanguageId language = parsing::LanguageId::Rust;
  std::string content_hash;  // of the entry the symbol was resolved in

  // The span starts at the documentation when there is some. With docs from 100, the symbol at 140
  // and its end at 200, the span is 100-200, so an edit touching only the docs still counts in the
  // overlap check.
  std::uint32_t anchor() const { return symbol.doc_range ? symbol.doc_range->first : symbol.byte_start; }
};

// The files in order of first appearance, each with its edits' positions.
struct FileGroup {
  std::string path;
  // Positions in the resolved list, in request order until the overlap check is done and by
  // descending anchor afterwards.
  std::vector<std::size_t> items;
};

bool spans_overlap(const ResolvedEdit& a, const ResolvedEdit& b) {
  // Ends are exclusive: 10-20 and 20-30 only touch and don't overlap, since 20 < 20 fails.
  return a.anchor() < b.symbol.byte_end && b.anchor() < a.symbol.byte_end;
}

// Whether any two spans of the group overlap, in O(n log n): by anchor, a
// span overlaps an earlier-starting one that ends past its anchor, and two
// non-empty spans with the same anchor overlap each other.
bool any_overlap(const std::vector<ResolvedEdit>& resolved, const std::vector<std::size_t>& items) {
  std::vector<std::size_t> order = items;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return resolved[a].anchor() < resolved[b].anchor(); });
  std::uint32_t max_end = 0;
  bool any_before = false;
  for (std::size_t i = 0; i < order.size();) {
    const std::uint32_t anchor = resolved[order[i]].anchor();
    std::size_t j = i;
    // Spans with one anchor are judged as a group, because an empty span at the start of a
    // non-empty one is no overlap: 10-10 and 10-30 pass, while 10-20 and 10-30 don't.
    std::size_t non_empty = 0;
    std::uint32_t group_end = 0;
    for (; j < order.size() && resolved[order[j]].anchor() == anchor; ++j) {
      const auto& r = resolved[order[j]];
      if (r.anchor() < r.symbol.byte_end) ++non_empty;
      group_end = std::max(group_end, r.symbol.byte_end);
    }
    if (non_empty >= 2 || (any_before && max_end > anchor)) return true;
    // Carries the furthest end seen so far. After 10-30 it is 30, so a span starting at 20 is an
    // overlap and one starting at 30 is not.
    max_end = any_before ? std::max(max_end, group_end) : group_end;
    any_before = true;
    i = j;
  }
  return false;
}

// The first overlapping pair in request order (a before b), as the text.
std::optional<std::string> overlap_text(const std::vector<ResolvedEdit>& resolved, const FileGroup& group) {
  // The pairwise search below is quadratic, so it runs only once an overlap is known to exist and
  // its pair has to be named.
  if (!any_overlap(resolved, group.items)) return std::nullopt;
  for (std::size_t x = 0; x < group.items.size(); ++x) {
    for (std::size_t y = x + 1; y < group.items.size(); ++y) {
      const auto& a = resolved[group.items[x]];
      const auto& b = resolved[group.items[y]];
      if (!spans_overlap(a, b)) continue;
      return fmt::format("Overlapping edits in {}: `{}` ({}-{}) and `{}` ({}-{}). Split into separate calls.",
                         group.path, a.symbol.name, a.anchor(), a.symbol.byte_end, b.symbol.name, b.anchor(),
                         b.symbol.byte_end);
    }
  }
  return std::nullopt;
}

// One edit applied to the file's current text; the result line, or the
// error text.
Result<std::string> apply_one(std::string& text, const ResolvedEdit& r, const EditOperation& op, bool crlf) {
  const parsing::SymbolRecord& s = r.symbol;
  const std::string_view kind = parsing::symbol_kind_word(s.kind);
  switch (op.type) {
    case EditOperation::Type::Replace: {
      text = replace_symbol_text(text, s, op.new_body, crlf, r.language).content;
      // The old size leaves out the documentation, as it counts from byte_start, and the new size
      // is that of the body as sent. A symbol at 140-200 reads as 60 bytes even if its docs start
      // at 100.
      return fmt::format("{} — replaced {} `{}` ({} → {} bytes)", r.path, kind, s.name, s.byte_end - s.byte_start,
                         op.new_body.size());
    }
    case EditOperation::Type::InsertBefore:
      text = insert_before_symbol(text, s, op.content, crlf, r.language);
      return fmt::format("{} — inserted before `{}` ({} bytes)", r.path, s.name, op.content.size());
    case EditOperation::Type::InsertAfter:
      text = insert_after_symbol(text, s.byte_start, s.byte_end, op.content, crlf, r.language);
      return fmt::format("{} — inserted after `{}` ({} bytes)", r.path, s.name, op.content.size());
    case EditOperation::Type::Delete:
      // Only line ends after the cut go, so the edits still to come, above
      // this one, keep their offsets.
      text = delete_symbol_text(text, s, crlf, r.language);
      return fmt::format("{} — deleted {} `{}` ({} bytes)", r.path, kind, s.name, s.byte_end - s.byte_start);
    case EditOperation::Type::EditWithin: {
      const std::uint32_t anchor = r.anchor();
      // The search range includes the documentation. Its end is still correct because edits
      // applied earlier to this file lie at or beyond it.
      const std::string_view body = std::string_view(text).substr(anchor, s.byte_end - anchor);
      if (!text::is_valid_utf8(body)) return Error(fmt::format("Edit in {}:{}: Symbol body is not valid UTF-8.", r.path, s.name));
      // Measured on the current text, whereas crlf was measured before the file's first edit. Both
      // strings get the same style, so that line endings alone don't prevent a match.
      const bool style = detect_crlf_style(text);
      const std::string old_text = normalize_line_endings(op.old_text, style);
      const std::string new_text = normalize_line_endings(op.new_text, style);
      // Only the first occurrence is replaced, hence the fixed count of 1 in the result line.
      const std::size_t at = body.find(old_text);
      if (at == std::string_view::npos) {
        return Error(fmt::format("Edit in {}:{}: `{}` not found within symbol `{}`", r.path, s.name, op.old_text, s.name));
      }
      std::string replaced(body.substr(0, at));
      replaced += new_text;
      replaced += body.substr(at + old_text.size());
      const std::size_t before = text.size();
      text = splice_byte_range(text, anchor, s.byte_end, replaced);
      const std::int64_t old_len = s.byte_end - s.byte_start;
      // The growth of the whole text is added to the symbol's old size: replacing 4 bytes by 10 in
      // a 60-byte symbol gives 66. Signed arithmetic lets a shrinking edit come out right too.
      const std::int64_t new_len = old_len + static_cast<std::int64_t>(text.size()) - static_cast<std::int64_t>(before);
      return fmt::format("{} — edited within `{}` (1 replacement(s), {} → {} bytes)", r.path, s.name, old_len, new_len);
    }
  }
  return Error(std::string("unknown edit operation"));
}

// The result lines are kept apart from the write because the writes are later moved into a list of
// their own while the lines stay here.
struct PlannedFile {
  PlannedWrite write;
  std::vector<std::string> lines;
};

}  // namespace

std::set<std::string> distinct_edit_files(const std::vector<SingleEdit>& edits) {
  std::set<std::string> out;
  for (const auto& e : edits) out.insert(e.path);
  return out;
}

// Lists the paths as given, without merging: two edits to one file passed as two paths give two
// equal bullets, in step with the edit count.
std::string format_no_write_rollback(std::size_t count, const std::vector<std::string>& paths) {
  std::string list;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) list += '\n';
    list += "  - ";
    list += paths[i];
  }
  return fmt::format("\n\nROLLED BACK — {} edit(s) attempted on:\n{}\nNo files were modified.", count, list);
}

std::string out_of_bounds_text(std::string_view name, std::uint32_t start, std::uint32_t end, std::string_view path,
                               std::size_t length) {
  return fmt::format(
      "Symbol `{}` byte range ({},{}) is out of bounds for file `{}` (content length {}). The file may have been "
      "modified concurrently — please retry.",
      name, start, end, path, length);
}

std::string older_version_text(std::string_view name, std::uint32_t start, std::uint32_t end, std::string_view path) {
  return fmt::format(
      "Symbol `{}` byte range ({},{}) was resolved against an older version of `{}`. The file may have been modified "
      "concurrently — please retry.",
      name, start, end, path);
}

Result<std::vector<std::string>> apply_batch_edit(live_index::SharedIndex& index, const fs::path& root,
                                                  const std::vector<SingleEdit>& edits, bool dry_run,
                                                  const std::optional<std::string>& working_directory,
                                                  const BatchSeams& seams) {
  std::vector<std::string> paths;
  paths.reserve(edits.size());
  for (const auto& e : edits) paths.push_back(e.path);
  auto no_write = [&]() { return format_no_write_rollback(edits.size(), paths); };

  std::vector<ResolvedEdit> resolved;
  resolved.reserve(edits.size());
  {
    // One version serves the whole loop, so all edits are resolved against the same state of the
    // index even if it is updated meanwhile.
    const auto version = live_index::load_live_index(index);
    for (std::size_t i = 0; i < edits.size(); ++i) {
      const SingleEdit& e = edits[i];
      const live_index::IndexedFile* file = version->file(e.path);
      if (file == nullptr) return Error(fmt::format("File not indexed: {}{}", e.path, no_write()));
      std::optional<std::string_view> kind;
      if (e.kind) kind = *e.kind;
      auto target = resolve_symbol_for_edit(*file, e.name, kind, e.symbol_line);
      if (!target) return Error(fmt::format("Edit {}: {}{}", i + 1, target.error().message(), no_write()));
      resolved.push_back(ResolvedEdit{e.path, std::move(target->symbol), i, file->language, file->content_hash});
    }
  }

  std::vector<FileGroup> groups;
  {
    // The keys are views into the paths held by resolved. That list no longer grows, so the views
    // stay valid; adding to it here could leave them dangling.
    std::unordered_map<std::string_view, std::size_t> by_path;
    for (std::size_t i = 0; i < resolved.size(); ++i) {
      // groups.size() is the index the new group is about to get. Paths a, b, a give group 0 with
      // edits 0 and 2, and group 1 with edit 1.
      auto [it, added] = by_path.emplace(resolved[i].path, groups.size());
      if (added) groups.push_back(FileGroup{resolved[i].path, {}});
      groups[it->second].items.push_back(i);
    }
  }
  // Has to come before the sort, since overlap_text relies on request order to name the first
  // pair.
  for (const auto& g : groups) {
    if (auto overlap = overlap_text(resolved, g)) return Error(*overlap + no_write());
  }
  for (auto& g : groups) {
    // With spans 10-20 and 40-60, the one at 40 goes first, so its change in length can't shift
    // 10-20. Equal anchors keep their request order.
    std::stable_sort(g.items.begin(), g.items.end(),
                     [&](std::size_t a, std::size_t b) { return resolved[a].anchor() > resolved[b].anchor(); });
  }
  if (seams.after_resolution) seams.after_resolution();

  std::vector<PlannedFile> planned;
  planned.reserve(groups.size());
  for (const auto& g : groups) {
    std::shared_ptr<const live_index::IndexedFile> file;
    {
      // Loads the index again, so the file may have changed or vanished since resolution; the
      // checks below compare it with what was resolved. The shared pointer keeps the file alive
      // after the version is released.
      const auto version = live_index::load_live_index(index);
      file = live_index::get_file(*version, g.path);
    }
    if (!file) return Error(fmt::format("File disappeared: {}", g.path));
    std::string text = file->content;
    for (std::size_t i : g.items) {
      const auto& s = resolved[i].symbol;
      // Every range of the file is checked before its first edit is applied. A file now too short
      // for a range gets this message; one still long enough but with another hash gets the
      // older-version message.
      if (s.byte_end > text.size()) return Error(out_of_bounds_text(s.name, s.byte_start, s.byte_end, g.path, text.size()));
      if (file->content_hash != resolved[i].content_hash) {
        return Error(older_version_text(s.name, s.byte_start, s.byte_end, g.path));
      }
    }
    PlannedFile plan;
    plan.write.path = g.path;
    plan.write.before = text;
    plan.write.language = resolved[g.items.front()].language;
    plan.write.indexed = file;
    const bool crlf = detect_crlf_style(text);
    for (std::size_t i : g.items) {
      // One failing edit ends the batch here, and as no file has been written yet, there is
      // nothing to undo.
      auto line = apply_one(text, resolved[i], edits[resolved[i].edit_index].operation, crlf);
      if (!line) return line.error();
      plan.lines.push_back(std::move(*line));
    }
    plan.write.after = std::move(text);

    auto absolute = edit_safety::resolve_path_in_repo(root, g.path);
    if (!absolute) return Error(fmt::format("Path containment error for '{}': {}", g.path, absolute.error().message()));
    // A file is written once, so it gets one directory: the first set among its edits, going from
    // the highest anchor down, not in request order.
    for (std::size_t i : g.items) {
      if (const auto& wd = edits[resolved[i].edit_index].working_directory) {
        plan.write.working_directory = wd;
        break;
      }
    }
    if (!plan.write.working_directory) plan.write.working_directory = working_directory;
    // Done for dry runs too, so they report the same containment and routing errors as a real run.
    auto route = route_write_through_hooks(write_request(g.path, *absolute, root, plan.write.working_directory));
    if (!route) return Error(fmt::format("Path resolution error for '{}': {}", g.path, route.error().message()));
    plan.write.write_path = route->wrote_to;
    plan.write.route = std::move(*route);
    planned.push_back(std::move(plan));
  }

  std::vector<std::string> out;
  if (dry_run) {
    for (const auto& p : planned) {
      for (const auto& line : p.lines) out.push_back("[DRY RUN] Would " + line);
    }
    return out;
  }

  std::vector<PlannedWrite> writes;
  writes.reserve(planned.size());
  for (auto& p : planned) writes.push_back(std::move(p.write));
  // Declared outside the block because the outcomes are needed for the answer after the locks are
  // gone.
  std::optional<Result<std::vector<edit_safety::TeeOutcome>>> tees;
  {
    // Held until the writes are completed in the index as well. Destruction runs in reverse, so
    // own ends before the locks are released.
    const FileWriteLock locks(planned_write_paths(writes));
    const OwnPlannedIndexing own(index, writes);
    tees.emplace(write_all_or_roll_back(index, root, writes, kBatchEditWords));
    if (!*tees) return tees->error();
    complete_planned_writes(index, root, writes);
  }
  for (std::size_t f = 0; f < planned.size(); ++f) {
    std::vector<std::string> lines = std::move(planned[f].lines);
    // planned, writes and the outcomes are matched by the same index f, so none of them may be
    // reordered or filtered on its own. The route is read from writes, since the write in planned
    // has been moved out.
    indent_list_lines(lines, tee_note_text((**tees)[f]));
    indent_list_lines(lines, format_worktree_route_lines(writes[f].working_directory, writes[f].route));
    for (auto& l : lines) out.push_back(std::move(l));
  }
  // Lines come grouped by file in order of first appearance and, within a file, from the highest
  // anchor down, so they needn't match the order of the request.
  return out;
}

}  // namespace tessarin::tools::edit
