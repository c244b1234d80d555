// index_folder inside the daemon: points the calling session at the named
// folder's project (opening it when needed, dropping the old project when
// no session is left on it) and rebuilds that project's index, watcher,
// server state and history computation.
//
// Invariants kept here beyond the plain sequence:
//   - no registry lock is held across an index load: a new project is
//     opened before the projects write lock, and the target's rebuild runs
//     between two short write-locked sections. The Governor's load gate,
//     taken by the route, runs one index_folder at a time; tool and sidecar
//     work of every project goes on beside it (the target's from the version
//     in place until the rebuild publishes; single-file changes published
//     meanwhile are carried into the new one), and the loads run on the
//     rebuild pool, whose threads give way to the answering ones;
//   - a failure after the re-homing began is undone: the session is back in
//     its old project (re-inserted with a new watcher if it had been
//     removed), a project opened for the call and left empty goes again, and
//     a target whose watcher was stopped gets a new one; a reservation is
//     then completed as failed.
// Runs synchronously on a blocking-pool thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "daemon/state.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::daemon {

// The answer text, or an error whose message the route answers with 400.
// `reset` is the calling session's TESSARIN_INDEX_FOLDER_RESET, sent with
// the call: the target's snapshot files go before the reload, and the
// answer reports them with the runtime line, as a local session's does.
Result<std::string> run_daemon_index_folder(DaemonState& state, const std::string& session_id,
                                            tools::IndexFolderInput input, bool reset = false);

// Test seam: a step that fails when the hook returns an error for it.
enum class IndexFolderStep { open_project, reload, start_watcher };
using IndexFolderFault = std::function<std::optional<Error>(IndexFolderStep)>;
void set_index_folder_fault_for_testing(IndexFolderFault fault);

}  // namespace tessarin::daemon
