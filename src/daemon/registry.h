// The daemon's registry: which projects are open, which sessions belong to
// each, and what a session-scoped request may reach.
//
// Invariants: a project id names one canonical root; a project is in the map
// while its session set is not empty (the close of its last session removes
// it), and every inserted record is activated under the same write lock.
// `projects` and `sessions` are reader-writer locks held only for short
// copying sections, never across an index load, a disk read or a co_await;
// whoever holds both takes `projects` first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analytics/token_stats.h"
#include "common/error.h"
#include "daemon/state.h"
#include "live_index/version/shared_index.h"
#include "mcp/mcp_server.h"
#include "tools/change/impact.h"
#include "tools/core/project_id.h"
#include "watcher/status.h"
#include "watcher/supervisor.h"

namespace tessarin::daemon {

enum class ProjectActivation : std::uint8_t { Inactive = 0, Activating = 1, Active = 2 };
// The variant's name, as log events show it.
std::string_view activation_name(ProjectActivation state);

// Per path, the symbols a file had at its last impact analysis through the
// project's daemon sidecar routes.
using SidecarCache = tools::handlers::SymbolSnapshotCache;

// Counts the project records alive in the process, copies included: none
// means the daemon is between projects.
class ProjectRecordCount {
 public:
  ProjectRecordCount() { alive_.fetch_add(1); }
  ProjectRecordCount(const ProjectRecordCount&) { alive_.fetch_add(1); }
  ProjectRecordCount& operator=(const ProjectRecordCount&) = default;
  ~ProjectRecordCount() { alive_.fetch_sub(1); }
  static std::size_t alive() { return alive_.load(); }

 private:
  static inline std::atomic<std::size_t> alive_{0};
};

struct DaemonProjectRecord {
  ProjectRecordCount counted;
  std::string project_id;
  std::filesystem::path canonical_root;
  std::string project_name;
  mcp::McpServer server;
  std::shared_ptr<live_index::SharedIndex> index;
  std::shared_ptr<watcher::WatcherStatus> watcher_status;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<analytics::TokenStats> token_stats;
  std::shared_ptr<SidecarCache> sidecar_cache;
  std::unordered_set<std::string> session_ids;
  std::optional<watcher::WatcherTaskHandle> watcher_task;
  // Ready once a restored index holds the disk's files (its check caught
  // up, or will not run): its watchers start after it. Not valid after a
  // full load.
  std::shared_future<void> watch_after;
  // Placed beside the load; the first watcher's start takes them.
  std::shared_ptr<watcher::WatchAhead> watch_ahead;
  std::chrono::system_clock::time_point opened_at;
  ProjectActivation activation = ProjectActivation::Inactive;
};

struct DaemonSessionRecord {
  std::string session_id;
  std::string project_id;
  std::string client_name;
  std::optional<std::uint32_t> pid;
  std::chrono::system_clock::time_point opened_at;
  // Milliseconds since 1970; heartbeats store it under the shared lock.
  std::atomic<std::uint64_t> last_seen_ms{0};
  // What this session fetched and what its calls counted: the "this
  // session" views read these, not the project's shared figures. They go
  // with the session when index_folder moves it to another project.
  std::shared_ptr<tools::SessionInventory> inventory = std::make_shared<tools::SessionInventory>();
  std::shared_ptr<analytics::TokenStats> token_stats = analytics::new_token_stats();
};

// What a session-scoped route works on: copies and shares, no lock. The
// server is the project's with the session's own inventory in it;
// `token_stats` is the project's (the hook counters every session of it
// shares), `session_stats` the session's own.
struct SessionContext {
  std::filesystem::path canonical_root;
  std::string project_id;
  std::string session_id;
  mcp::McpServer server;
  std::shared_ptr<live_index::SharedIndex> index;
  std::shared_ptr<analytics::TokenStats> token_stats;
  std::shared_ptr<SidecarCache> sidecar_cache;
  std::shared_ptr<analytics::TokenStats> session_stats;
};

struct OpenProjectResponse {
  std::string project_id;
  std::string session_id;
  std::string project_name;
  std::string canonical_root;  // slash text
  std::uint64_t session_count = 0;
};

struct DaemonProjectEntry {
  std::string project_id;
  std::string project_name;
  std::string canonical_root;
  std::uint64_t session_count = 0;
  std::uint64_t opened_at_unix_secs = 0;
};

struct DaemonSessionEntry {
  std::string session_id;
  std::string project_id;
  std::string client_name;
  std::optional<std::uint32_t> pid;
  std::uint64_t opened_at_unix_secs = 0;
  std::uint64_t last_seen_at_unix_secs = 0;
};

// Whole milliseconds / seconds since 1970; 0 before it.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);
std::uint64_t unix_secs(std::chrono::system_clock::time_point t);
std::uint64_t unix_now_millis();

// The root's wire text: the path as text (invalid bytes as U+FFFD), every byte else as it is.
std::string root_slash_text(const std::filesystem::path& root);

// The canonical form of the requested root (relative to the working folder),
// or "failed to canonicalize project root {requested}" with the system's
// error as its cause (none for a NUL in it, which is refused unopened).
Result<std::filesystem::path> canonicalize_project_root(std::string_view requested);

using tools::project_id_for_root;

// The last component when it is valid UTF-8, else "project".
std::string project_name_for_canonical_root(const std::filesystem::path& canonical_root);

// Restores the root's snapshot (served before its reference maps, which
// follow, then its check; the record's watchers wait for that check) or
// loads the root in full, and builds an Inactive record around the index;
// "failed to load project index for {root}" when the root is no folder or the
// load fails. Never call it under a registry lock. `beside_serving`: other
// projects are answering meanwhile, so the load (and a restore's check)
// runs on the rebuild pool, which gives way to the threads that answer.
Result<std::shared_ptr<DaemonProjectRecord>> open_project(const std::filesystem::path& canonical_root,
                                                          bool beside_serving = false);

// The project's server state over its index, name, root, watcher status
// and token statistics; everything else in it starts afresh.
mcp::McpServer new_project_server(const DaemonProjectRecord& record);

// Test seam: replaces the index load of open_project (none restores it).
using ProjectLoader = std::function<Result<std::shared_ptr<live_index::SharedIndex>>(const std::filesystem::path&)>;
void set_project_loader_for_testing(ProjectLoader loader);

// With the projects write lock held.
std::shared_ptr<DaemonProjectRecord> insert_project(ProjectMap& projects, const std::string& project_id,
                                                    std::shared_ptr<DaemonProjectRecord> record);
// Inserts unless the id is there; the record comes back when it was not inserted.
std::shared_ptr<DaemonProjectRecord> insert_project_if_absent(ProjectMap& projects, const std::string& project_id,
                                                              std::shared_ptr<DaemonProjectRecord> record);
// With the projects read or write lock held.
DaemonProjectRecord* find_project_record(const ProjectMap& projects, const std::string& project_id);
std::shared_ptr<DaemonProjectRecord> remove_project_record(ProjectMap& projects, const std::string& project_id);
// Stops the project's watcher at once (its flag set, its task aborted), not
// waited for: work holding the index finishes with it.
void stop_project_watcher(DaemonProjectRecord& record);
bool remove_session_id(std::unordered_set<std::string>& session_ids, const std::string& session_id);
// With the sessions write lock held.
std::shared_ptr<DaemonSessionRecord> remove_session_record(SessionMap& sessions, const std::string& session_id);

// Starts the watcher and the history computation of an Inactive record;
// any other state logs an error and changes nothing. With the projects
// write lock held, or on a record nobody else sees yet.
void activate_project(DaemonProjectRecord& record);

// The project's watcher task on the current runtime (none without one),
// begun once `start_after` is ready when it is valid, on the watches placed
// `ahead` when there are. The task's stop flag is the handle's cancel_flag().
std::optional<watcher::WatcherTaskHandle> spawn_project_watcher(const std::filesystem::path& canonical_root,
                                                                std::shared_ptr<live_index::SharedIndex> index,
                                                                std::shared_ptr<watcher::WatcherStatus> status,
                                                                std::shared_future<void> start_after = {},
                                                                std::shared_ptr<watcher::WatchAhead> ahead = nullptr);

// Takes a session number, adds the session to its project and records it.
// "project {id} was removed between check and session registration" when
// the project is gone (the number stays spent). Takes the locks itself.
Result<OpenProjectResponse> register_session(DaemonState& registry, const std::string& project_id,
                                             const std::string& client_name, std::optional<std::uint32_t> pid);

// The session's context, or none when the session or its project is gone.
std::optional<SessionContext> resolve_session_context(const DaemonState& registry, const std::string& session_id);

// With the projects read lock held.
std::vector<DaemonProjectEntry> collect_project_listing(const ProjectMap& projects);
// With the sessions read lock held; ids without a record are skipped.
std::vector<DaemonSessionEntry> collect_session_listing(const std::vector<std::string>& session_ids,
                                                        const SessionMap& sessions);
// Stable, by the unsigned bytes of canonical_root.
void sort_projects_by_root(std::vector<DaemonProjectEntry>& entries);

}  // namespace tessarin::daemon
