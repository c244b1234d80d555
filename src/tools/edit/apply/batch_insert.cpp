/*
 * Puts the same content next to each target symbol in three phases: resolve, plan, write. Targets
 * become symbol records under one index snapshot, are grouped by path, and are folded into one new
 * text per file, held in memory. Planning loads the index again and refuses a file whose entry
 * changed since resolution, since the byte offsets belong to the old content. An error in the
 * first two phases returns before the write step, so nothing has been written by then. A dry run
 * goes through both and stops there.
 */
#include "tools/edit/apply/batch_insert.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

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

// A target tied to the index entry it was resolved in; its offsets mean something only for content
// with this hash.
struct ResolvedInsert {
  std::string path;
  parsing::SymbolRecord symbol;
  // Position in the caller's list; it breaks ties between equal anchors and leads back to the
  // target's own working directory.
  std::size_t target_index = 0;
  parsing::LanguageId language = parsing::LanguageId::Rust;
  std::string content_hash;
  std::uint32_t anchor = 0;
};

}  // namespace

// Paths are compared as spelled, so "a.cpp" and "./a.cpp" count as two. The views borrow from
// `targets`, which outlives the set.
std::size_t distinct_insert_files(const std::vector<InsertTarget>& targets) {
  std::set<std::string_view> paths;
  for (const auto& t : targets) paths.insert(t.path);
  return paths.size();
}

Result<std::vector<std::string>> apply_batch_insert(live_index::SharedIndex& index, const fs::path& root,
                                                    std::string_view content, InsertPosition position,
                                                    const std::vector<InsertTarget>& targets, bool dry_run,
                                                    const std::optional<std::string>& working_directory,
                                                    const BatchSeams& seams) {
  const bool before = position == InsertPosition::Before;
  const std::string_view word = before ? "before" : "after";

  std::vector<ResolvedInsert> resolved;
  resolved.reserve(targets.size());
  {
    const auto version = live_index::load_live_index(index);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const InsertTarget& t = targets[i];
      const live_index::IndexedFile* file = version->file(t.path);
      if (file == nullptr) return Error(fmt::format("File not indexed: {}", t.path));
      std::optional<std::string_view> kind;
      if (t.kind) kind = *t.kind;
      auto target = resolve_symbol_for_edit(*file, t.name, kind, t.symbol_line);
      if (!target) return Error(fmt::format("Target {}: {}", t.path, target.error().message()));
      ResolvedInsert r{t.path, std::move(target->symbol), i, file->language, file->content_hash, 0};
      // With docs from 100, the symbol from 140 and its end at 300, "before" anchors at 100, so
      // the docs stay attached to their symbol, and "after" at 300. Without docs "before" gives
      // 140.
      r.anchor = !before ? r.symbol.byte_end : r.symbol.doc_range ? r.symbol.doc_range->first : r.symbol.byte_start;
      resolved.push_back(std::move(r));
    }
  }

  // Path byte order; within a file the highest anchor first, equal anchors
  // the later target first.
  std::map<std::string_view, std::vector<std::size_t>> buckets;
  // The keys are views into `resolved`, which must not grow or give up its paths from here on.
  for (std::size_t i = 0; i < resolved.size(); ++i) buckets[resolved[i].path].push_back(i);
  for (auto& [path, items] : buckets) {
    std::sort(items.begin(), items.end(), [&](std::size_t a, std::size_t b) {
      if (resolved[a].anchor != resolved[b].anchor) return resolved[a].anchor > resolved[b].anchor;
      return resolved[a].target_index > resolved[b].target_index;
    });
  }
  if (seams.after_resolution) seams.after_resolution();

  std::vector<PlannedWrite> writes;
  std::vector<std::vector<std::string>> lines;
  writes.reserve(buckets.size());
  for (const auto& [path_view, items] : buckets) {
    const std::string path(path_view);
    std::shared_ptr<const live_index::IndexedFile> file;
    {
      // Loaded anew for each file; the shared pointer keeps the entry alive once the snapshot is
      // let go.
      const auto version = live_index::load_live_index(index);
      file = live_index::get_file(*version, path);
    }
    if (!file) return Error(fmt::format("File disappeared: {}", path));
    std::string text = file->content;
    for (std::size_t i : items) {
      const auto& s = resolved[i].symbol;
      // All items are checked before the first insertion, while `text` is still the indexed
      // content; later its size would include inserted bytes.
      if (s.byte_end > text.size()) return Error(out_of_bounds_text(s.name, s.byte_start, s.byte_end, path, text.size()));
      if (file->content_hash != resolved[i].content_hash) {
        return Error(older_version_text(s.name, s.byte_start, s.byte_end, path));
      }
    }
    PlannedWrite plan;
    plan.path = path;
    plan.before = text;
    plan.language = resolved[items.front()].language;
    plan.indexed = file;
    const bool crlf = detect_crlf_style(text);
    std::vector<std::string> file_lines;
    for (std::size_t i : items) {
      const auto& s = resolved[i].symbol;
      // Going from the highest anchor down keeps the remaining offsets valid: an insertion at 300
      // does not move a symbol ending at 120.
      text = before ? insert_before_symbol(text, s, content, crlf, resolved[i].language)
                    : insert_after_symbol(text, s.byte_start, s.byte_end, content, crlf, resolved[i].language);
      file_lines.push_back(fmt::format("{} — inserted {} `{}` ({} bytes)", path, word, s.name, content.size()));
    }
    plan.after = std::move(text);
    auto absolute = edit_safety::resolve_path_in_repo(root, path);
    if (!absolute) return Error(fmt::format("Target {}: {}", path, absolute.error().message()));
    // One file gets one route, so the first directory found in anchor order wins, not the first in
    // the request: with anchors 300 and 120 both naming one, that of 300 is used.
    for (std::size_t i : items) {
      if (const auto& wd = targets[resolved[i].target_index].working_directory) {
        plan.working_directory = wd;
        break;
      }
    }
    if (!plan.working_directory) plan.working_directory = working_directory;
    auto route = route_write_through_hooks(write_request(path, *absolute, root, plan.working_directory));
    if (!route) return Error(fmt::format("Target {}: path resolution error: {}", path, route.error().message()));
    plan.write_path = route->wrote_to;
    plan.route = std::move(*route);
    writes.push_back(std::move(plan));
    lines.push_back(std::move(file_lines));
  }

  std::vector<std::string> out;
  if (dry_run) {
    for (const auto& file_lines : lines) {
      for (const auto& line : file_lines) out.push_back("[DRY RUN] Would " + line);
    }
    return out;
  }
  // A batch insert answer carries no tee note.
  {
    // Declared before `own`, so the locks are released last, after the writes and their
    // completion.
    const FileWriteLock locks(planned_write_paths(writes));
    const OwnPlannedIndexing own(index, writes);
    if (auto tees = write_all_or_roll_back(index, root, writes, kBatchInsertWords); !tees) return tees.error();
    complete_planned_writes(index, root, writes);
  }
  for (std::size_t f = 0; f < writes.size(); ++f) {
    indent_list_lines(lines[f], format_worktree_route_lines(writes[f].working_directory, writes[f].route));
    for (auto& l : lines[f]) out.push_back(std::move(l));
  }
  return out;
}

}  // namespace tessarin::tools::edit
