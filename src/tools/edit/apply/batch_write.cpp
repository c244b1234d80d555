#include "tools/edit/apply/batch_write.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "hash/sha256.h"
#include "live_index/build/indexing_pool.h"
#include "parsing/languages/languages.h"
#include "parsing/reparse_scope.h"
#include "platform/platform.h"
#include "platform/project_file.h"
#include "tools/edit/apply/batch_journal.h"
#include "tools/edit/apply/own_writes.h"
#include "tools/edit/apply/write.h"
#include "tools/edit/apply/write_route.h"

namespace fs = std::filesystem;

namespace tessarin::tools::edit {

namespace {

// The cause a retryable batch failure carries; never shown.
constexpr std::string_view kRetryableCause = "retryable write failure";

Result<edit_safety::TeeOutcome> guarded_write(const PlannedWrite& plan, const fs::path& root, std::string_view content,
                                              std::string_view expected, const BeforeRenames& before = {}) {
  auto guard = write_guard_for(plan.route, root, plan.path, expected);
  if (!guard) return guard.error();
  return atomic_write_with_tee(plan.write_path, content, *guard, before);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Two plans on one file must see each other's bytes, so they go one by one.
bool distinct_write_paths(const std::vector<PlannedWrite>& plans) {
  std::unordered_set<std::string> seen;
  for (const PlannedWrite& plan : plans) {
    if (!seen.insert(plan.write_path.lexically_normal().string()).second) return false;
  }
  return true;
}

}  // namespace

bool is_retryable_batch_failure(const Error& error) {
  const auto& causes = error.causes();
  return std::find(causes.begin(), causes.end(), kRetryableCause) != causes.end();
}

std::vector<fs::path> planned_write_paths(const std::vector<PlannedWrite>& plans) {
  std::vector<fs::path> out;
  out.reserve(plans.size());
  for (const PlannedWrite& plan : plans) out.push_back(plan.write_path);
  return out;
}

live_index::WriteRouteRequest write_request(const std::string& path, const fs::path& absolute_path, const fs::path& root,
                                            const std::optional<std::string>& working_directory) {
  return live_index::WriteRouteRequest{path, absolute_path, root, working_directory};
}

Result<std::vector<edit_safety::TeeOutcome>> write_all_or_roll_back(live_index::SharedIndex& index, const fs::path& root,
                                                                    const std::vector<PlannedWrite>& plans,
                                                                    BatchWords words) {
  for (const PlannedWrite& plan : plans) {
    if (auto refusal = binary_content_refusal(plan.path, plan.before, plan.after)) {
      return Error(fmt::format("Write failed for {}: {}\n\nNothing was written. No {} was applied.", plan.path,
                               *refusal, words.applied));
    }
  }
  // One rename cannot be cut in half; more can, so a crash meanwhile is
  // rolled back from the journal at the next start. It goes when this ends.
  std::optional<BatchJournal> journal;
  if (plans.size() > 1) {
    auto begun = BatchJournal::begin(root, plans);
    if (!begun) {
      return Error(fmt::format("Batch journal could not be written: {}\n\nNothing was written. No {} was applied.",
                               begun.error().message(), words.applied));
    }
    journal.emplace(std::move(*begun));
  }
  // Each temporary is in the journal before it is renamed: the recovery
  // removes what a crash left of it and knows the file it made.
  auto recorded = [&journal](std::size_t first_plan) -> BeforeRenames {
    if (!journal) return {};
    return [&journal, first_plan](const std::vector<StagedTemporary>& staged) {
      return journal->record_staged(staged, first_plan);
    };
  };
  std::vector<edit_safety::TeeOutcome> outcomes;
  outcomes.reserve(plans.size());
  std::size_t written = 0;
  std::string failure;
  std::string reason;
  if (distinct_write_paths(plans)) {
    // The guards first, up to the first that cannot be made; the writes
    // before it then go out together.
    std::vector<GuardedWrite> writes;
    writes.reserve(plans.size());
    std::optional<Result<WriteGuard>> unrouted;
    std::optional<std::string> guard_failure;
    for (const PlannedWrite& plan : plans) {
      Result<WriteGuard> guard = Error(std::string());
      if (plan.route.rerouted) {
        guard = write_guard_for(plan.route, root, plan.path, plan.before);
      } else {
        // Every unrouted write holds to the same canonical root.
        if (!unrouted) unrouted.emplace(write_guard_for(plan.route, root, plan.path, plan.before));
        if (*unrouted) {
          WriteGuard g = **unrouted;
          g.display_path = plan.path;
          g.expected_content = plan.before;
          guard = std::move(g);
        } else {
          guard = unrouted->error();
        }
      }
      if (!guard) {
        guard_failure = guard.error().message();
        break;
      }
      writes.push_back(GuardedWrite{plan.write_path, plan.after, std::move(*guard)});
    }
    GuardedWritesOutcome batch = atomic_write_all_with_tee(writes, recorded(0));
    written = batch.written.size();
    outcomes = std::move(batch.written);
    if (batch.failure) {
      reason = batch.failure->message();
    } else if (guard_failure) {
      reason = *guard_failure;
    }
    if (written < plans.size()) failure = fmt::format("Write failed for {}: {}", plans[written].path, reason);
  } else {
    for (; written < plans.size(); ++written) {
      const PlannedWrite& plan = plans[written];
      auto tee = guarded_write(plan, root, plan.after, plan.before, recorded(written));
      if (!tee) {
        reason = tee.error().message();
        failure = fmt::format("Write failed for {}: {}", plan.path, reason);
        break;
      }
      outcomes.push_back(std::move(*tee));
      pause_after_batch_commit_for_testing(written + 1);
    }
  }
  if (written == plans.size()) return outcomes;
  if (reason == kChangedOnDisk) {
    const PlannedWrite& changed = plans[written];
    reindex_after_write(index, changed.write_path, changed.path, changed.language);
  }

  std::vector<std::string> failures;
  std::vector<std::string> written_lines;
  bool batch_bytes_left = false;  // a file not restored that still holds what the batch wrote
  for (std::size_t i = 0; i < written; ++i) {
    const PlannedWrite& plan = plans[i];
    written_lines.push_back("  " + plan.path);
    // A file someone changed after our write is left as they made it.
    if (auto restored = guarded_write(plan, root, plan.before, plan.after); !restored) {
      failures.push_back(fmt::format("  {}: {}", plan.path, restored.error().message()));
      if (restored.error().message() != kChangedOnDisk) batch_bytes_left = true;
      // The watcher may have left these bytes to a re-index that now never
      // comes: the index takes what the disk holds.
      reindex_after_write(index, plan.write_path, plan.path, plan.language);
      continue;
    }
    // Read as the load reads: a link or a FIFO put in the restored file's
    // place since is neither followed nor waited on.
    if (auto back = platform::read_project_file(plan.write_path); !back) {
      failures.push_back(fmt::format("  {} (reindex after rollback): {}", plan.path, back.error().message()));
      continue;
    }
    reindex_after_write(index, plan.write_path, plan.path, plan.language);
  }
  if (failures.empty()) {
    std::string text = fmt::format("{}\n\nROLLED BACK — {} file(s) restored to original content. No {} was applied.",
                                   failure, written, words.applied);
    if (is_retryable_write_reason(reason)) return Error::wrap(std::move(text), Error(std::string(kRetryableCause)));
    return Error(std::move(text));
  }
  // The journal still holds what the unrestored files held before: the
  // next start puts back those still in the batch's bytes.
  if (journal && batch_bytes_left) journal->keep();
  return Error(fmt::format(
      "{}\n\nROLLBACK INCOMPLETE — {} file(s) could not be restored:\n{}\nWARNING: codebase may be in a {} state. "
      "Manually verify the following files:\n{}",
      failure, failures.size(), join_lines(failures), words.state, join_lines(written_lines)));
}

OwnPlannedIndexing::OwnPlannedIndexing(live_index::SharedIndex& index, const std::vector<PlannedWrite>& plans) {
  own_.reserve(plans.size());
  for (const PlannedWrite& plan : plans)
    own_.push_back(std::make_unique<live_index::OwnIndexing>(index, plan.path, hash::sha256_hex(plan.after)));
}

void complete_planned_writes(live_index::SharedIndex& index, const fs::path& root,
                             const std::vector<PlannedWrite>& plans) {
  // The files are re-read and parsed on the indexing pool, published as one
  // version, then announced one by one in plan order.
  std::vector<std::optional<live_index::IndexedFile>> entries(plans.size());
  auto reread_one = [&](std::size_t i, const live_index::IndexedFile* before) {
    entries[i] = reread_indexed_file(plans[i].write_path, plans[i].path, plans[i].language, before);
    record_own_write(plans[i].route.indexed_path, hash::sha256_hex(plans[i].before), hash::sha256_hex(plans[i].after));
  };
  // A file whose old or new text the plan parsed already is read here, where
  // the edit's scope keeps that tree: on the pool it would be parsed whole
  // once more. These go first, before a pool task run on this thread could
  // replace the kept trees.
  std::vector<std::size_t> pooled;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const TSLanguage* grammar = parsing::grammar_for_language(plans[i].language);
    if (parsing::holds_tree_of(grammar, plans[i].after) || parsing::holds_tree_of(grammar, plans[i].before)) {
      reread_one(i, plans[i].indexed.get());
    } else {
      pooled.push_back(i);
    }
  }
  try {
    live_index::indexing_pool().parallel_for(pooled.size(), [&](std::size_t k) { reread_one(pooled[k], nullptr); });
  } catch (const live_index::InternalError&) {
    for (std::size_t i : pooled) {
      if (!entries[i]) reread_one(i, nullptr);
    }
  }
  std::vector<std::pair<std::string, live_index::IndexedFile>> reread;
  reread.reserve(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (entries[i]) reread.emplace_back(plans[i].path, std::move(*entries[i]));
  }
  live_index::replace_indexed_files(index, std::move(reread));
  for (const PlannedWrite& plan : plans) {
    notify_hooks_after_write(write_request(plan.path, plan.route.indexed_path, root, plan.working_directory),
                             plan.write_path);
  }
}

}  // namespace tessarin::tools::edit
