// Many symbol edits across files as one unit: every edit resolved and
// checked under one index version, each file's new text computed once with
// all of its edits, then a dry-run report or one guarded write per file with
// a rollback of the written files when a later write fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "live_index/version/shared_index.h"
#include "tools/edit/apply/edit_records.h"

namespace tessarin::tools::edit {

// Test seam: runs between resolving the items and planning the files.
struct BatchSeams {
  std::function<void()> after_resolution;
};

// One result line per edit, file after file (files in order of first
// appearance, each file's lines from its last edit to its first), or the
// error text.
Result<std::vector<std::string>> apply_batch_edit(live_index::SharedIndex& index, const std::filesystem::path& root,
                                                  const std::vector<SingleEdit>& edits, bool dry_run,
                                                  const std::optional<std::string>& working_directory,
                                                  const BatchSeams& seams = {});

// The distinct paths of the edits, byte for byte.
std::set<std::string> distinct_edit_files(const std::vector<SingleEdit>& edits);

// "\n\nROLLED BACK — {count} edit(s) attempted on:\n  - {path}…\nNo files were modified."
std::string format_no_write_rollback(std::size_t count, const std::vector<std::string>& paths);

// "Symbol `{name}` byte range ({start},{end}) …": the span ends past the
// text, or the entry is no longer the one the symbol was resolved in.
std::string out_of_bounds_text(std::string_view name, std::uint32_t start, std::uint32_t end, std::string_view path,
                               std::size_t length);
std::string older_version_text(std::string_view name, std::uint32_t start, std::uint32_t end, std::string_view path);

}  // namespace tessarin::tools::edit
