// A batch's record against a crash. Before the first file of a batch is
// replaced, one journal file under .tessarin/journal/ holds the original
// bytes of every file the batch writes and the digests of every state the
// batch may leave each one in; before each run of renames it gets the
// names of the temporaries and the files they are. It is removed once the
// batch has committed or been rolled back; a rollback that could not put
// every file back leaves it for the next start. A journal found at start-up is
// a batch a crash cut off: its temporaries are removed, and each file that
// is still a file the batch made, holding one of its states, gets its
// original bytes back; a file holding anything else, or made since (a
// re-run of the batch writes the same bytes into new files), is left as
// found. A live batch holds a lock on
// its journal, so a start-up in another process never takes it for a dead
// one. The folder and the files are never reached through a link. Only a
// journal this user's tessarin wrote where it lies is replayed: it is
// stamped with its own file's identity, which no copy, clone or extraction
// has; any other is left where it lies and reported, before any file is
// touched.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/platform.h"
#include "tools/edit/apply/batch_write.h"
#include "tools/edit/apply/write.h"

namespace tessarin::tools::edit {

class BatchJournal {
 public:
  // The journal of `plans`, written and flushed; the error's message says
  // why it could not be (nothing was written to any source file then).
  static Result<BatchJournal> begin(const std::filesystem::path& root, const std::vector<PlannedWrite>& plans);
  BatchJournal(BatchJournal&&) noexcept = default;
  BatchJournal& operator=(BatchJournal&&) = delete;
  ~BatchJournal() { remove(); }
  // Appends and flushes the temporaries about to be renamed into place;
  // their `write` counts from the plan `first_plan`. Nothing may be
  // renamed when this fails.
  Result<void> record_staged(const std::vector<StagedTemporary>& staged, std::size_t first_plan);
  // The batch is over: the journal goes (and with it the lock).
  void remove();
  // The batch is over but its rollback left files unrestored: the journal
  // stays for the next start to finish that rollback, and the lock goes.
  void keep();

 private:
  BatchJournal(platform::UniqueFd dir, platform::UniqueFd file, std::string name, std::vector<std::size_t> plan_file)
      : dir_(std::move(dir)), file_(std::move(file)), name_(std::move(name)), plan_file_(std::move(plan_file)) {}
  platform::UniqueFd dir_;
  platform::UniqueFd file_;
  std::string name_;
  std::vector<std::size_t> plan_file_;  // by plan: its file's place in the journal
};

// What a start-up did with the journals it found.
struct JournalRecovery {
  std::size_t batches = 0;                // journals of cut-off batches handled
  std::vector<std::string> restored;      // files given their original bytes back
  std::size_t untouched = 0;              // files that still held their original bytes
  std::vector<std::string> left;          // files holding bytes of no batch state, left as found
  std::vector<std::string> failed;        // "path: reason"; their journal is kept for the next start
  std::vector<std::string> ignored;       // "name: reason" of journals not used (damaged, links, not ours)
  bool empty() const { return batches == 0 && failed.empty() && ignored.empty(); }
};

// Rolls back the batches a crash cut off under `root`'s data folder. Every
// open of a project (a local start, a daemon's open, a switch of folder)
// runs it before the project's first call. The outcome is logged and kept
// for batch_journal_health_lines of that root.
JournalRecovery recover_batch_journals(const std::filesystem::path& root);

// The lines health shows of the recoveries this process made for `root`
// (a daemon serves many projects); none when no journal was found there.
std::vector<std::string> batch_journal_health_lines(const std::optional<std::filesystem::path>& root);

// Test seam, read once from TESSARIN_TEST_BATCH_COMMIT_PAUSE: after that many
// files of a batch are committed, the batch stops for up to a minute, so a
// test can kill the process half-way; it goes on sooner once the file that
// TESSARIN_TEST_BATCH_COMMIT_RESUME names exists. Unset (the normal case),
// never waits.
void pause_after_batch_commit_for_testing(std::size_t committed);

}  // namespace tessarin::tools::edit
