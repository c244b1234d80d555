// The write scheme the batch engines share: every file planned first, then
// one guarded atomic write per file; when a write fails, every file already
// written gets its former content back and is re-indexed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "edit_safety/tee.h"
#include "live_index/version/feature_hooks.h"
#include "live_index/version/shared_index.h"
#include "parsing/model.h"

namespace tessarin::tools::edit {

struct PlannedWrite {
  std::string path;  // as the caller named it: the index key and the name in messages
  std::filesystem::path write_path;
  std::string before;  // the content the plan was computed from
  std::string after;
  live_index::WriteRoute route;
  std::optional<std::string> working_directory;
  parsing::LanguageId language = parsing::LanguageId::Rust;
  // The entry `before` came from, when the engine has it: the written
  // file's entry is then made from the trees the plan's own parses kept.
  std::shared_ptr<const live_index::IndexedFile> indexed;
};

// How the rollback texts name the batch: "batch edit" / "partially-edited".
struct BatchWords {
  std::string_view applied;
  std::string_view state;
};
inline constexpr BatchWords kBatchEditWords{"batch edit", "partially-edited"};
inline constexpr BatchWords kBatchInsertWords{"batch insert", "partially-inserted"};
inline constexpr BatchWords kRenameWords{"rename", "partially-renamed"};

// Writes the plans in order (their checks and flushes overlap, see
// atomic_write_all_with_tee). A write refuses a file whose disk bytes are no
// longer `before`. On the first failure the files written so far are
// restored (a restore refuses a file that no longer holds `after`) and
// re-indexed, and the error is the ROLLED BACK or ROLLBACK INCOMPLETE text.
// A file that failed the changed-on-disk guard is re-indexed from the disk.
Result<std::vector<edit_safety::TeeOutcome>> write_all_or_roll_back(live_index::SharedIndex& index,
                                                                    const std::filesystem::path& root,
                                                                    const std::vector<PlannedWrite>& plans,
                                                                    BatchWords words);

// Whether the error of write_all_or_roll_back is one a retry may get past:
// the failed write's reason was retryable (is_retryable_write_reason) and
// every file was restored. Its key is then released, not kept as failed.
bool is_retryable_batch_failure(const Error& error);

// The paths the plans write, for the FileWriteLock an engine holds from
// before write_all_or_roll_back to after complete_planned_writes.
std::vector<std::filesystem::path> planned_write_paths(const std::vector<PlannedWrite>& plans);

// For its lifetime, every plan's new bytes count as indexed by the batch
// itself (live_index::OwnIndexing): the watcher, seeing a write before
// complete_planned_writes is done, leaves it to that re-index instead of
// parsing the file once more. Made before write_all_or_roll_back and kept
// past complete_planned_writes.
class OwnPlannedIndexing {
 public:
  OwnPlannedIndexing(live_index::SharedIndex& index, const std::vector<PlannedWrite>& plans);

 private:
  std::vector<std::unique_ptr<live_index::OwnIndexing>> own_;
};

// After every write succeeded: the files re-indexed as one published
// version and recorded as this server's own writes, then the hooks told, in
// plan order.
void complete_planned_writes(live_index::SharedIndex& index, const std::filesystem::path& root,
                             const std::vector<PlannedWrite>& plans);

// The request the hooks are asked and told with.
live_index::WriteRouteRequest write_request(const std::string& path, const std::filesystem::path& absolute_path,
                                            const std::filesystem::path& root,
                                            const std::optional<std::string>& working_directory);

}  // namespace tessarin::tools::edit
