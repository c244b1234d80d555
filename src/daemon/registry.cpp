#include "daemon/registry.h"

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "analytics/token_stats.h"
#include "common/text.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/build/load.h"
#include "live_index/persist/serve_restored.h"
#include "live_index/persist/verify.h"
#include "live_index/relations/git_temporal.h"
#include "observability/log.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "runtime/runtime.h"
#include "tools/core/shared_index_state.h"
#include "tools/core/tool_context.h"
#include "tools/edit/apply/batch_journal.h"
#include "tools/search/untracked.h"

namespace fs = std::filesystem;

namespace tessarin::daemon {
namespace {

constexpr const char* kTarget = "tessarin::daemon::registry";

std::mutex g_loader_mu;
ProjectLoader g_loader;

// Set once: the restored index holds the disk's files, or never will
// through its check.
struct CaughtUp {
  std::promise<void> promise;
  std::shared_future<void> ready = promise.get_future().share();
  std::once_flag once;
  void signal() {
    std::call_once(once, [this] { promise.set_value(); });
  }
};

// The restored snapshot's check against the disk; a rebuild it made for a
// large change gets its history computed again. Not begun once the index
// was replaced (an index_folder rebuilt it at `generation`'s project
// meanwhile): the snapshot's times are no longer the index's.
void verify_restored(const fs::path& root, const std::shared_ptr<live_index::SharedIndex>& shared,
                     const live_index::persist::SnapshotMtimes& mtimes,
                     const std::optional<std::vector<std::string>>& listed, std::uint64_t generation,
                     const std::function<void()>& caught_up) {
  if (shared->project_generation.load() != generation) {
    log::info(kTarget, "the check of the restored index is dropped: the index was replaced",
              {{"root", root.string()}});
    return;
  }
  live_index::persist::VerifyOptions options;
  options.caught_up = [&] {
    const std::uint64_t now = shared->project_generation.load();
    if (now != generation) live_index::start_git_temporal_computation(shared, root, now);
    caught_up();
  };
  options.listed = listed ? &*listed : nullptr;
  try {
    live_index::persist::background_verify(root, shared, mtimes, options);
  } catch (...) {
    log::error(kTarget, "the check of the restored index failed",
               {{"e", exception_message(std::current_exception(), "unknown error")}});
  }
}

// The project's snapshot when it has a usable one, as a local start takes
// it: published before its reference maps, which are made afterwards on
// the blocking pool, and then its check against the disk; else the full
// load. `make_listing` starts the untracked listing a miss needs (its
// watches, then its walk) before either: made only after a restore, it
// left the first misses after Ready waiting for its whole walk.
Result<std::shared_ptr<live_index::SharedIndex>> load_index(const fs::path& root, bool beside_serving,
                                                            const std::function<void()>& make_listing,
                                                            std::shared_future<void>& watch_after) {
  ProjectLoader loader;
  {
    std::lock_guard lock(g_loader_mu);
    loader = g_loader;
  }
  if (loader) {
    make_listing();
    return loader(root);
  }
  std::optional<live_index::ScopedIndexingPool> in_background;
  if (beside_serving) in_background.emplace(live_index::rebuild_pool());
  // The daemon's only work while no project is open: its steps hand off to
  // the indexing threads and back many times a second, as a local
  // session's load does at the normal policy.
  std::optional<platform::NormalPolicyScope> normal;
  if (!beside_serving) normal.emplace();
  runtime::Runtime* rt = runtime::current();
  make_listing();
  auto restored = live_index::persist::restore_for_serving(root, rt != nullptr ? &rt->blocking() : nullptr);
  if (restored) {
    auto shared = live_index::new_shared_index(live_index::new_empty_live_index());
    live_index::persist::RestoredPublication publication;
    {
      std::lock_guard lock(shared->writer_lock);
      publication = live_index::persist::publish_restored_index(*shared, *restored);
    }
    log::info(kTarget, "loaded serialized index from .tessarin/index.bin",
              {{"files", publication.files},
               {"load_source", "SnapshotRestore"},
               {"snapshot_verify_state", publication.verify_state},
               {"stale_left_out", publication.set_aside},
               {"root", root.string()}});
    // The maps first, then the check: its first steps would share the
    // machine with the first answers and with those maps. The watchers
    // wait for the check to catch up, as a local session's does: their
    // start (a watch on every folder and a pass over the tree) would share
    // it too, and a rebuild by the check moves the generation they follow.
    auto caught_up = std::make_shared<CaughtUp>();
    watch_after = caught_up->ready;
    auto after = [root, shared, publication = std::move(publication), mtimes = std::move(restored->snapshot_mtimes),
                  listed = std::move(restored->listed), beside_serving, caught_up,
                  generation = shared->project_generation.load()]() mutable {
      // However this ends, the watchers go on.
      struct Release {
        CaughtUp& caught_up;
        ~Release() { caught_up.signal(); }
      } release{*caught_up};
      // Beside other projects' answers, both on the pool that gives way to them.
      std::optional<live_index::ScopedIndexingPool> in_background;
      if (beside_serving) in_background.emplace(live_index::rebuild_pool());
      live_index::persist::complete_restored_ref_maps(*shared, root, publication);
      verify_restored(root, shared, mtimes, listed, generation, [&] { caught_up->signal(); });
    };
    if (rt != nullptr) {
      rt->blocking().submit(std::move(after));
    } else {
      after();
    }
    return shared;
  }
  try {
    return live_index::load_project(root);
  } catch (...) {
    return Error(exception_message(std::current_exception(), "index load failed"));
  }
}

// Plain byte order: std::string compares as unsigned char.
template <typename Entry, typename Key>
void stable_sort_by(std::vector<Entry>& entries, Key key) {
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const Entry& a, const Entry& b) { return key(a) < key(b); });
}

}  // namespace

std::string_view activation_name(ProjectActivation state) {
  switch (state) {
    case ProjectActivation::Inactive: return "Inactive";
    case ProjectActivation::Activating: return "Activating";
    case ProjectActivation::Active: return "Active";
  }
  return "Inactive";
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_secs(std::chrono::system_clock::time_point t) {
  // duration_cast truncates towards zero, so -0.5 s would read 0 either way.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_now_millis() { return unix_millis(std::chrono::system_clock::now()); }

std::string root_slash_text(const fs::path& root) {
  // A backslash is a character of a name here, not a separator: read as a
  // slash, "a\\b" would name the folder "a/b", and a hook matching roots
  // would take that folder's project for its own.
  return text::decode_utf8_lossy(root.native());
}

Result<fs::path> canonicalize_project_root(std::string_view requested) {
  // The file-system calls would end the path at the NUL and open another.
  if (requested.find('\0') != std::string_view::npos)
    return Error(fmt::format("failed to canonicalize project root {}", requested));
  auto canonical = platform::canonicalize(fs::path(std::string(requested)));
  if (!canonical.ok())
    return Error::wrap(fmt::format("failed to canonicalize project root {}", requested), canonical.error());
  return std::move(canonical).value();
}

std::string project_name_for_canonical_root(const fs::path& canonical_root) {
  return tools::project_name_for_root(canonical_root);
}

void set_project_loader_for_testing(ProjectLoader loader) {
  std::lock_guard lock(g_loader_mu);
  g_loader = std::move(loader);
}

Result<std::shared_ptr<DaemonProjectRecord>> open_project(const fs::path& canonical_root, bool beside_serving) {
  const std::string failure = fmt::format("failed to load project index for {}", canonical_root.string());
  std::string name = project_name_for_canonical_root(canonical_root);
  // The load would take a regular file for a one-file project.
  std::error_code ec;
  if (!fs::is_directory(canonical_root, ec))
    return Error::wrap(failure, Error(ec ? ec.message() : std::string("not a directory")));
  // A folder the daemon's user cannot list would load as an empty project
  // and be served to the session as if it were one.
  if (auto why = platform::folder_unlistable(canonical_root)) return Error::wrap(failure, Error(*why));
  // Before anything reads the files: a batch edit a crash cut off is rolled back.
  tools::edit::recover_batch_journals(canonical_root);
  auto watcher_status = watcher::new_watcher_status();
  auto watch_ahead = std::make_shared<watcher::WatchAhead>(canonical_root, watcher_status);
  auto make_listing = [&canonical_root, &watcher_status, &watch_ahead] {
    if (runtime::Runtime* rt = runtime::current())
      tools::search_tools::keep_untracked_listing_ready(canonical_root, watcher_status, rt->blocking(), watch_ahead);
  };
  std::shared_future<void> watch_after;
  auto loaded = load_index(canonical_root, beside_serving, make_listing, watch_after);
  if (!loaded.ok()) return Error::wrap(failure, loaded.error());
  if (!loaded.value()) return Error(failure);

  auto record = std::make_shared<DaemonProjectRecord>();
  record->project_id = project_id_for_root(canonical_root);
  record->canonical_root = canonical_root;
  record->project_name = name;
  record->index = std::move(loaded).value();
  record->watcher_status = std::move(watcher_status);
  record->watch_after = std::move(watch_after);
  record->watch_ahead = std::move(watch_ahead);
  record->token_stats = analytics::new_token_stats();
  record->server = new_project_server(*record);
  record->cancel = std::make_shared<std::atomic<bool>>(false);
  record->sidecar_cache = std::make_shared<SidecarCache>();
  record->opened_at = std::chrono::system_clock::now();
  record->activation = ProjectActivation::Inactive;
  return record;
}

mcp::McpServer new_project_server(const DaemonProjectRecord& record) {
  // Built as the local session builds its own; it holds no daemon session.
  auto state = std::make_shared<tools::SharedIndexState>(record.index);
  mcp::McpServer server = mcp::new_mcp_server(record.project_name, state, record.canonical_root, record.token_stats);
  server.shared_index = record.index;
  if (runtime::Runtime* rt = runtime::current()) server.blocking = &rt->blocking();
  server.watcher_status = record.watcher_status;
  return server;
}

std::shared_ptr<DaemonProjectRecord> insert_project(ProjectMap& projects, const std::string& project_id,
                                                    std::shared_ptr<DaemonProjectRecord> record) {
  auto it = projects.find(project_id);
  if (it == projects.end()) {
    projects.emplace(project_id, std::move(record));
    return nullptr;
  }
  std::swap(it->second, record);
  return record;
}

std::shared_ptr<DaemonProjectRecord> insert_project_if_absent(ProjectMap& projects, const std::string& project_id,
                                                              std::shared_ptr<DaemonProjectRecord> record) {
  if (projects.contains(project_id)) return record;
  projects.emplace(project_id, std::move(record));
  return nullptr;
}

DaemonProjectRecord* find_project_record(const ProjectMap& projects, const std::string& project_id) {
  auto it = projects.find(project_id);
  return it == projects.end() ? nullptr : it->second.get();
}

void stop_project_watcher(DaemonProjectRecord& record) {
  if (record.cancel) record.cancel->store(true);
  if (auto task = std::exchange(record.watcher_task, std::nullopt)) task->abort();
}

std::shared_ptr<DaemonProjectRecord> remove_project_record(ProjectMap& projects, const std::string& project_id) {
  auto it = projects.find(project_id);
  if (it == projects.end()) return nullptr;
  auto record = std::move(it->second);
  projects.erase(it);
  return record;
}

bool remove_session_id(std::unordered_set<std::string>& session_ids, const std::string& session_id) {
  return session_ids.erase(session_id) > 0;
}

std::shared_ptr<DaemonSessionRecord> remove_session_record(SessionMap& sessions, const std::string& session_id) {
  auto it = sessions.find(session_id);
  if (it == sessions.end()) return nullptr;
  auto record = std::move(it->second);
  sessions.erase(it);
  return record;
}

std::optional<watcher::WatcherTaskHandle> spawn_project_watcher(const fs::path& canonical_root,
                                                                std::shared_ptr<live_index::SharedIndex> index,
                                                                std::shared_ptr<watcher::WatcherStatus> status,
                                                                std::shared_future<void> start_after,
                                                                std::shared_ptr<watcher::WatchAhead> ahead) {
  runtime::Runtime* rt = runtime::current();
  if (rt == nullptr) return std::nullopt;
  watcher::SupervisorOptions options;
  options.start_after = std::move(start_after);
  options.ahead = std::move(ahead);
  return watcher::spawn_watcher_task(rt->executor(), canonical_root, std::move(index), std::move(status),
                                     std::move(options));
}

void activate_project(DaemonProjectRecord& record) {
  if (record.activation != ProjectActivation::Inactive) {
    log::error(kTarget, "activate() called on a project that is not Inactive \xE2\x80\x94 skipping",
               {{"project_id", record.project_id}, {"state", activation_name(record.activation)}});
    return;
  }
  record.activation = ProjectActivation::Activating;
  auto task = spawn_project_watcher(record.canonical_root, record.index, record.watcher_status, record.watch_after,
                                    record.watch_ahead);
  // A new flag, false: the watcher's own when it started, a fresh one otherwise.
  record.cancel = task ? task->cancel_flag() : std::make_shared<std::atomic<bool>>(false);
  // An older handle is released, its task not aborted.
  record.watcher_task = std::move(task);
  live_index::start_git_temporal_computation(record.index, record.canonical_root,
                                             record.index->project_generation.load());
  record.activation = ProjectActivation::Active;
}

Result<OpenProjectResponse> register_session(DaemonState& registry, const std::string& project_id,
                                             const std::string& client_name, std::optional<std::uint32_t> pid) {
  const std::uint64_t n = registry.next_session_number.fetch_add(1);
  std::string session_id = fmt::format("session-{}", n);
  const auto opened_at = std::chrono::system_clock::now();
  OpenProjectResponse response;
  {
    std::unique_lock lock(registry.projects.mu);
    DaemonProjectRecord* project = find_project_record(registry.projects.map, project_id);
    if (project == nullptr)
      return Error(fmt::format("project {} was removed between check and session registration", project_id));
    project->session_ids.insert(session_id);
    response.project_name = project->project_name;
    response.canonical_root = root_slash_text(project->canonical_root);
    response.session_count = project->session_ids.size();
  }
  auto record = std::make_shared<DaemonSessionRecord>();
  record->session_id = session_id;
  record->project_id = project_id;
  record->client_name = client_name;
  record->pid = pid;
  record->opened_at = opened_at;
  record->last_seen_ms.store(unix_now_millis());
  {
    std::unique_lock lock(registry.sessions.mu);
    registry.sessions.map.insert_or_assign(session_id, std::move(record));
  }
  response.project_id = project_id;
  response.session_id = std::move(session_id);
  return response;
}

std::optional<SessionContext> resolve_session_context(const DaemonState& registry, const std::string& session_id) {
  std::shared_lock projects(registry.projects.mu);
  std::string project_id;
  SessionContext context;
  {
    std::shared_lock sessions(registry.sessions.mu);
    auto it = registry.sessions.map.find(session_id);
    if (it == registry.sessions.map.end()) return std::nullopt;
    context.session_id = it->second->session_id;
    project_id = it->second->project_id;
    context.server.session_inventory = it->second->inventory;
    context.session_stats = it->second->token_stats;
  }
  const DaemonProjectRecord* project = find_project_record(registry.projects.map, project_id);
  if (project == nullptr) return std::nullopt;
  context.canonical_root = project->canonical_root;
  context.project_id = std::move(project_id);
  // The catalogues are immutable once built, so the copy shares them.
  std::shared_ptr<tools::SessionInventory> inventory = std::move(context.server.session_inventory);
  context.server = project->server;
  context.server.session_inventory = std::move(inventory);
  context.index = project->index;
  context.token_stats = project->token_stats;
  context.sidecar_cache = project->sidecar_cache;
  return context;
}

std::vector<DaemonProjectEntry> collect_project_listing(const ProjectMap& projects) {
  std::vector<DaemonProjectEntry> out;
  out.reserve(projects.size());
  for (const auto& [id, record] : projects) {
    out.push_back({record->project_id, record->project_name, root_slash_text(record->canonical_root),
                   record->session_ids.size(), unix_secs(record->opened_at)});
  }
  return out;
}

std::vector<DaemonSessionEntry> collect_session_listing(const std::vector<std::string>& session_ids,
                                                        const SessionMap& sessions) {
  std::vector<DaemonSessionEntry> out;
  out.reserve(session_ids.size());
  for (const auto& id : session_ids) {
    auto it = sessions.find(id);
    if (it == sessions.end()) continue;
    const DaemonSessionRecord& r = *it->second;
    out.push_back({r.session_id, r.project_id, r.client_name, r.pid, unix_secs(r.opened_at),
                   r.last_seen_ms.load() / 1000});
  }
  return out;
}

void sort_projects_by_root(std::vector<DaemonProjectEntry>& entries) {
  stable_sort_by(entries, [](const DaemonProjectEntry& e) -> const std::string& { return e.canonical_root; });
}

}  // namespace tessarin::daemon
