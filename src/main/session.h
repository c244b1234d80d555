// The session modes of the MCP server and their background work.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "analytics/token_stats.h"
#include "common/error.h"
#include "live_index/version/shared_index.h"
#include "mcp/mcp_server.h"
#include "runtime/runtime.h"
#include "tools/core/index_state.h"
#include "tools/core/shared_index_state.h"
#include "tools/core/index_switch.h"
#include "watcher/status.h"
#include "watcher/supervisor.h"

namespace tessarin::main {

// The index state as the tools see it (the daemon gives its projects one too).
using SharedIndexState = tools::SharedIndexState;

// Builds the index from scratch and publishes it; logs its start and end.
// The project generation of the published version, or nothing when the
// build failed or was discarded (its `stop` raised, or the index replaced
// by another build meanwhile: "background cold-start indexing discarded:
// the index was replaced").
std::optional<std::uint64_t> cold_index_job(const std::shared_ptr<live_index::SharedIndex>& shared,
                                           const std::filesystem::path& root,
                                           const std::shared_ptr<SharedIndexState>& state,
                                           const std::atomic<bool>* stop = nullptr,
                                           std::function<void()> after_walk = {});

// After a cold build published `generation`: takes the server's switch lock
// and, while that version is still current, starts the watcher and (unless
// it runs already for that generation) the history computation.
void start_after_cold_build(runtime::Runtime& rt, const std::filesystem::path& root,
                            std::shared_ptr<live_index::SharedIndex> shared,
                            std::shared_ptr<watcher::WatcherStatus> status,
                            std::shared_ptr<watcher::RunningWatcher> running,
                            std::shared_ptr<tools::IndexSwitchLock> index_switch, std::uint64_t generation,
                            bool start_history = true, std::shared_ptr<watcher::WatchAhead> ahead = nullptr);

// Starts the project's file watcher once its index has published (on the
// watches placed `ahead` when there are), keeps the task in `running` and
// logs "file watcher started".
void start_session_watcher(runtime::Runtime& rt, const std::filesystem::path& root,
                           std::shared_ptr<live_index::SharedIndex> shared,
                           std::shared_ptr<watcher::WatcherStatus> status,
                           const std::shared_ptr<watcher::RunningWatcher>& running,
                           std::shared_ptr<watcher::WatchAhead> ahead = nullptr);

// The local session's own work around serving a server whose index,
// watcher, switch lock and stop flag are the ones given here: the start's
// log lines and the checkpoints as it is made, the sidecar before serving,
// the restore or cold build once serving has begun, and at the end the
// snapshot written and the sidecar stopped. A session that serves before it
// knows whether a daemon can be had makes it once it knows there is none.
class LocalWork {
 public:
  struct Index {
    std::shared_ptr<live_index::SharedIndex> shared;
    std::shared_ptr<SharedIndexState> state;
    std::shared_ptr<watcher::WatcherStatus> watcher_status;
    std::shared_ptr<watcher::RunningWatcher> running_watcher;
    std::shared_ptr<tools::IndexSwitchLock> index_switch;
    std::shared_ptr<std::atomic<bool>> cold_build_stop;
    // An empty index (the placeholder until a first version publishes),
    // no watcher yet, an unlocked switch and a stop flag not raised.
    static Index fresh();
    // Makes `server` the session's server over this index; blocking work
    // goes to `rt`'s pool.
    void serve_in(mcp::McpServer& server, runtime::Runtime& rt) const;
  };
  LocalWork(runtime::Runtime& rt, const std::optional<std::filesystem::path>& root, bool auto_index_enabled,
            Index index);
  ~LocalWork();
  LocalWork(const LocalWork&) = delete;
  LocalWork& operator=(const LocalWork&) = delete;

  // The sidecar, counting into `token_stats` with the tools (its own when
  // none is given); its failure ends the session.
  Result<void> start_sidecar(std::shared_ptr<analytics::TokenStats> token_stats = nullptr);
  std::shared_ptr<analytics::TokenStats> token_stats() const;
  // What to tell each new root of the session (index_folder moves the
  // sidecar's files); none without a sidecar.
  std::function<void(const std::optional<std::filesystem::path>&)> root_follower() const;
  // Once serving has begun: the restore or the cold build, in the background.
  void start_index();
  // After serving: the checkpoints stop, the snapshot is written, the sidecar stops.
  void end();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

Result<void> run_local_session(runtime::Runtime& rt, const std::optional<std::filesystem::path>& root,
                               bool auto_index_enabled);

}  // namespace tessarin::main
