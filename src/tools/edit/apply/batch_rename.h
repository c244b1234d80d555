// Renaming one symbol across the project: at its definition, and at those
// references the index records under its name and qualified uses of the
// name ("::" beside it) in code that resolve to the definition (see
// rename_scope.h). Same-named sites that do not, and qualified uses in
// comments and strings, are listed for review and never changed. A new name
// that is no identifier or that a sibling already has is refused. Every
// phase reads the index version current at its start and drops it before
// the next.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/error.h"
#include "live_index/version/shared_index.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools::edit {

// Test seam: runs between validating the sites and planning the files.
struct RenameSeams {
  std::function<void()> after_validation;
};

// The report (the caller adds the footer), or the error text.
Result<std::string> apply_batch_rename(live_index::SharedIndex& index, const std::filesystem::path& root,
                                       const BatchRenameInput& input, const RenameSeams& seams = {});

// Files whose extension names no language, or a data or prose language,
// are not code.
bool is_code_file_path(std::string_view path);

}  // namespace tessarin::tools::edit
