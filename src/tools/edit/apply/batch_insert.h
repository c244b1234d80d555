// One piece of code inserted before or after many symbols as one unit:
// every target resolved under one index version, each file's insertions
// applied in memory from its end towards its start, then a dry-run report
// or one guarded write per file with a rollback when a later write fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "live_index/version/shared_index.h"
#include "tools/core/tool_inputs.h"
#include "tools/edit/apply/batch_edit.h"

namespace tessarin::tools::edit {

// One result line per target, files in path byte order, each file's lines
// from its last anchor to its first; or the error text.
Result<std::vector<std::string>> apply_batch_insert(live_index::SharedIndex& index, const std::filesystem::path& root,
                                                    std::string_view content, InsertPosition position,
                                                    const std::vector<InsertTarget>& targets, bool dry_run,
                                                    const std::optional<std::string>& working_directory,
                                                    const BatchSeams& seams = {});

// The number of distinct target paths, byte for byte.
std::size_t distinct_insert_files(const std::vector<InsertTarget>& targets);

}  // namespace tessarin::tools::edit
