/*
 * Builds the shared record that tool bodies read, and keeps its root, analytics queue and tool
 * catalogue usable while copies of that record serve requests. The catalogue is created on first
 * use. A later rebind replaces the root under its lock, tells the listener, then decides whether
 * the analytics queue must follow.
 */
#include "tools/core/tool_context.h"

#include "common/text.h"
#include "tools/core/index_switch.h"
#include "tools/core/tool_catalogue.h"
#include "watcher/status.h"
#include "watcher/supervisor.h"
#include "worktree/routing.h"

namespace tessarin::tools {

ToolCatalogueRef::ToolCatalogueRef(std::shared_ptr<const ToolCatalogue> built, std::function<ToolCatalogue()> build) {
  if (!built && !build) return;
  cell_ = std::make_shared<Cell>();
  cell_->built = std::move(built);
  cell_->build = std::move(build);
}

ToolCatalogueRef ToolCatalogueRef::deferred(std::function<ToolCatalogue()> build) {
  return ToolCatalogueRef(nullptr, std::move(build));
}

const ToolCatalogue* ToolCatalogueRef::get() const {
  if (!cell_) return nullptr;
  Cell& cell = *cell_;
  std::call_once(cell.once, [&cell] {
    // When the builder throws, call_once leaves the flag unset and the builder in place, so the
    // next reader tries again.
    if (!cell.built) cell.built = std::make_shared<const ToolCatalogue>(cell.build());
    // Releases whatever the builder captured; from here on only the built catalogue is needed.
    cell.build = nullptr;
  });
  return cell.built.get();
}

ToolContext new_tool_context(std::string project_name, std::shared_ptr<IndexStateSource> index,
                             std::optional<std::filesystem::path> repo_root,
                             std::shared_ptr<analytics::TokenStats> token_stats) {
  worktree::register_worktree_write_hook_once();
  ToolContext s;
  // Must come before repo_root is moved into its cell below.
  auto queue = analytics::new_analytics_queue(repo_root);
  s.tool_catalogue = ToolCatalogueRef::deferred(build_tool_catalogue);
  s.repo_root = std::make_shared<RepoRootCell>();
  s.repo_root->root = std::move(repo_root);
  s.daemon_degraded = std::make_shared<std::atomic<bool>>(false);
  s.session_inventory = std::make_shared<SessionInventory>();
  s.activity_counter = std::make_shared<ActivityCounter>();
  s.analytics = std::make_shared<analytics::AnalyticsCell>();
  s.analytics->store(std::move(queue));
  s.project_name = std::move(project_name);
  s.index = index ? std::move(index) : std::make_shared<FixedIndexState>();
  s.token_stats = std::move(token_stats);
  s.watcher_status = watcher::new_watcher_status();
  s.running_watcher = std::make_shared<watcher::RunningWatcher>();
  s.index_switch = std::make_shared<IndexSwitchLock>();
  return s;
}

std::string project_name_for_root(const std::optional<std::filesystem::path>& root) {
  if (!root) return "project";
  auto name = root->filename().string();
  // A trailing slash gives an empty filename: "/work/app/" falls back to its parent path
  // "/work/app" and yields "app".
  if (name.empty()) name = root->parent_path().filename().string();
  if (name.empty() || name == "/" || name == "." || name == ".." || !text::is_valid_utf8(name)) return "project";
  return name;
}

std::optional<std::filesystem::path> current_repo_root(const ToolContext& server) {
  std::shared_lock lock(server.repo_root->mu);
  return server.repo_root->root;
}

void rebind_project_root(const ToolContext& server, std::optional<std::filesystem::path> root) {
  {
    std::unique_lock lock(server.repo_root->mu);
    server.repo_root->root = root;
  }
  // Runs after the exclusive lock is released, so the listener may call current_repo_root without
  // deadlocking.
  if (server.repo_root->on_rebind) server.repo_root->on_rebind(root);
  if (!server.analytics) return;
  std::shared_ptr<const analytics::AnalyticsQueue> queue = server.analytics->load();
  if (queue) {
    // A poisoned status lock stops here, with the root already replaced.
    auto status = analytics::analytics_queue_status(*queue);
    if (!status || !status->disabled) return;
  }
  // Reached with no queue or a disabled one; a queue that is already enabled stays, even though
  // the root has changed.
  server.analytics->store(analytics::new_analytics_queue(root));
}

}  // namespace tessarin::tools
