// What a tool body reads: the index handle, the root, the stores, the token
// stats and the daemon seam. Every field is a shared handle, so copies of the
// record handed to concurrent request tasks see one state. The MCP transport,
// the daemon and the sidecar each build one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>

#include "analytics/queue.h"
#include "analytics/token_stats.h"
#include "tools/core/index_state.h"
#include "tools/core/session_inventory.h"

namespace tessarin::live_index {
class SharedIndex;
}
namespace tessarin::runtime {
class BlockingPool;
}
namespace tessarin::watcher {
struct WatcherStatus;
struct RunningWatcher;
}

namespace tessarin::tools {

class ToolCatalogue;
class IndexSwitchLock;
struct DaemonSlot;

struct RepoRootCell {
  mutable std::shared_mutex mu;
  std::optional<std::filesystem::path> root;
  // Told each new root after it is in place; set before serving starts.
  std::function<void(const std::optional<std::filesystem::path>&)> on_rebind;
};

struct ActivityCounter {
  std::atomic<std::uint64_t> count{0};
  std::mutex mu;
  std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
};

// The server's tool catalogue, shared by the copies of the server record.
// A deferred one is built by its first reader (once, whichever thread):
// `initialize` is answered without the tools' schemas.
class ToolCatalogueRef {
 public:
  ToolCatalogueRef() = default;
  template <typename P>
    requires std::is_convertible_v<P, std::shared_ptr<const ToolCatalogue>>
  ToolCatalogueRef(P built) : ToolCatalogueRef(std::shared_ptr<const ToolCatalogue>(std::move(built)), nullptr) {}
  static ToolCatalogueRef deferred(std::function<ToolCatalogue()> build);

  const ToolCatalogue* get() const;
  const ToolCatalogue* operator->() const { return get(); }
  const ToolCatalogue& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }

 private:
  struct Cell {
    std::once_flag once;
    std::function<ToolCatalogue()> build;
    std::shared_ptr<const ToolCatalogue> built;
  };
  ToolCatalogueRef(std::shared_ptr<const ToolCatalogue> built, std::function<ToolCatalogue()> build);
  std::shared_ptr<Cell> cell_;
};

struct ToolContext {
  std::string project_name;
  ToolCatalogueRef tool_catalogue;
  std::shared_ptr<IndexStateSource> index;
  std::shared_ptr<RepoRootCell> repo_root;
  std::shared_ptr<std::atomic<bool>> daemon_degraded;
  // The connection to the shared daemon (daemon_proxy.h); none in a local
  // session and in the daemon's own servers.
  std::shared_ptr<DaemonSlot> daemon_session;
  std::shared_ptr<SessionInventory> session_inventory;
  std::shared_ptr<ActivityCounter> activity_counter;
  std::shared_ptr<analytics::AnalyticsCell> analytics;
  std::shared_ptr<analytics::TokenStats> token_stats;  // absent in a daemon-backed session
  // What the project's file watcher reports (a new one: no watcher attached),
  // and the watcher task this server started, so the next start can stop it.
  std::shared_ptr<watcher::WatcherStatus> watcher_status;
  std::shared_ptr<watcher::RunningWatcher> running_watcher;
  // The project's index, set once by the local session before it serves;
  // absent in a server that no session wired (tests of the core alone).
  std::shared_ptr<live_index::SharedIndex> shared_index;
  // Held by whoever re-points the index at a project (index_folder, the
  // cold build's start of its watcher), so that one switch runs at a time.
  std::shared_ptr<IndexSwitchLock> index_switch;
  // The stop flag of the session's cold build, when it runs one: a switch
  // to another folder ends that build early.
  std::shared_ptr<std::atomic<bool>> cold_build_stop;
  // Where tool bodies run disk reads and other blocking work; the runtime
  // outlives every server.
  runtime::BlockingPool* blocking = nullptr;
};

ToolContext new_tool_context(std::string project_name, std::shared_ptr<IndexStateSource> index,
                             std::optional<std::filesystem::path> repo_root,
                             std::shared_ptr<analytics::TokenStats> token_stats);

// The last component of the root when it is valid text, else "project".
std::string project_name_for_root(const std::optional<std::filesystem::path>& root);

std::optional<std::filesystem::path> current_repo_root(const ToolContext& server);

// Makes `root` the repository root every tool uses, then binds a new
// analytics queue to it while the current one is still disabled.
void rebind_project_root(const ToolContext& server, std::optional<std::filesystem::path> root);

}  // namespace tessarin::tools
