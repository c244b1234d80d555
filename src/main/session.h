// The session modes of the MCP server and their background work.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/error.h"
#include "live_index/shared_index.h"
#include "protocol/index_state.h"
#include "runtime/runtime.h"
#include "watcher/status.h"
#include "watcher/supervisor.h"

namespace tessarin::app {

// The index state as the tools see it. While the cold build runs, the empty
// placeholder reads as Loading, so nobody is sent to index_folder for an
// index that is being built.
class SharedIndexState final : public protocol::IndexStateSource {
 public:
  explicit SharedIndexState(std::shared_ptr<live_index::SharedIndex> shared) : shared_(std::move(shared)) {}
  protocol::IndexStatus index_status() const override;
  void set_cold_build_running(bool running) { cold_build_running_.store(running); }
  const std::shared_ptr<live_index::SharedIndex>& shared() const { return shared_; }

 private:
  std::shared_ptr<live_index::SharedIndex> shared_;
  std::atomic<bool> cold_build_running_{false};
};

// Builds the index from scratch and publishes it; logs its start and end.
// True when the built index was published.
bool cold_index_job(const std::shared_ptr<live_index::SharedIndex>& shared, const std::filesystem::path& root,
                    const std::shared_ptr<SharedIndexState>& state);

// Starts the project's file watcher once its index has published, keeps the
// task in `running` and logs "file watcher started".
void start_session_watcher(runtime::Runtime& rt, const std::filesystem::path& root,
                           std::shared_ptr<live_index::SharedIndex> shared,
                           std::shared_ptr<watcher::WatcherStatus> status,
                           const std::shared_ptr<watcher::RunningWatcher>& running);

Result<void> run_local_session(runtime::Runtime& rt, const std::optional<std::filesystem::path>& root,
                               bool auto_index_enabled);

}  // namespace tessarin::app
