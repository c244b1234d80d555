/*
 * Keeps the session and project maps in step while clients report in, leave or disappear. An
 * explicit close and the periodic sweep both go through close_session_in_registry, so a dead
 * client's project is released by the same steps. That function takes the projects lock before the
 * sessions lock, and the sweep holds neither when it calls it. The reply functions turn the
 * results into JSON bodies or a 404.
 */
#include "daemon/session_endpoints.h"

#include <mutex>
#include <utility>
#include <vector>

#include "daemon/project_release.h"
#include "platform/platform.h"
#include "runtime/runtime.h"

namespace tessarin::daemon {

HeartbeatResponse heartbeat_session_in_registry(const DaemonState& registry, const std::string& session_id) {
  HeartbeatResponse response{session_id, false};
  // Shared is enough: the map is only searched, and last_seen_ms is written through its own store,
  // so heartbeats do not hold each other up.
  std::shared_lock lock(registry.sessions.mu);
  auto it = registry.sessions.map.find(session_id);
  if (it != registry.sessions.map.end()) {
    it->second->last_seen_ms.store(unix_now_millis());
    response.known_session = true;
  }
  return response;
}

std::optional<CloseSessionResponse> close_session_in_registry(DaemonState& registry, const std::string& session_id) {
  // Dropped after the locks: the last share of a large index is slow to free.
  std::shared_ptr<DaemonProjectRecord> removed_project;
  std::shared_ptr<DaemonSessionRecord> removed_session;
  CloseSessionResponse response;
  {
    std::unique_lock projects(registry.projects.mu);
    DaemonProjectRecord* owner = nullptr;
    // The first project that lists the id counts as its owner, so an id is expected in one project
    // at most.
    for (auto& [id, record] : registry.projects.map) {
      if (record->session_ids.contains(session_id)) {
        owner = record.get();
        break;
      }
    }
    // The projects lock is still held here, which keeps the order projects, then sessions. The
    // remaining count stays 0 and project_removed stays false, since no project changed.
    if (owner == nullptr) {
      std::unique_lock sessions(registry.sessions.mu);
      removed_session = remove_session_record(registry.sessions.map, session_id);
      if (!removed_session) return std::nullopt;
      response.session_id = removed_session->session_id;
      response.project_id = "orphan";
      return response;
    }
    // With two sessions listed, the first close leaves 1 and keeps the project; the second leaves
    // 0 and removes it.
    remove_session_id(owner->session_ids, session_id);
    response.project_id = owner->project_id;
    response.remaining_sessions = owner->session_ids.size();
    response.project_removed = response.remaining_sessions == 0;
    if (response.project_removed) {
      // The returned share keeps the record alive once it is out of the map, so its watcher can
      // still be stopped.
      removed_project = remove_project_record(registry.projects.map, owner->project_id);
      stop_project_watcher(*removed_project);
    }
  }
  {
    // No lock is held between the two blocks, so another close of the same id may take the session
    // record first; this call then returns none.
    std::unique_lock sessions(registry.sessions.mu);
    removed_session = remove_session_record(registry.sessions.map, session_id);
  }
  // Its storage goes back to the system once nothing holds its index.
  release_dropped_project(std::move(removed_project));
  if (!removed_session) return std::nullopt;
  response.session_id = removed_session->session_id;
  return response;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of members in
// the body.
nlohmann::ordered_json heartbeat_response_json(const HeartbeatResponse& r) {
  nlohmann::ordered_json j;
  j["session_id"] = r.session_id;
  j["known_session"] = r.known_session;
  return j;
}

nlohmann::ordered_json close_session_response_json(const CloseSessionResponse& r) {
  nlohmann::ordered_json j;
  j["session_id"] = r.session_id;
  j["project_id"] = r.project_id;
  j["remaining_sessions"] = r.remaining_sessions;
  j["project_removed"] = r.project_removed;
  return j;
}

http::Reply heartbeat_reply(const DaemonState& registry, const std::string& session_id) {
  return http::Reply::json(heartbeat_response_json(heartbeat_session_in_registry(registry, session_id)));
}

http::Reply close_session_reply(DaemonState& registry, const std::string& session_id) {
  auto closed = close_session_in_registry(registry, session_id);
  if (!closed) return http::Reply::status_only(404);
  return http::Reply::json(close_session_response_json(*closed));
}

std::size_t close_sessions_of_dead_clients(DaemonState& registry) {
  // Ids and pids are copied out because closing takes the sessions lock exclusively, which would
  // deadlock under this shared one.
  std::vector<std::pair<std::string, std::uint32_t>> watched;
  {
    std::shared_lock lock(registry.sessions.mu);
    for (const auto& [id, record] : registry.sessions.map)
      if (record->pid && *record->pid != 0) watched.emplace_back(id, *record->pid);
  }
  // The process checks read /proc: outside every lock.
  std::size_t closed = 0;
  // A session closed by someone else since the copy returns none and is not counted: with two dead
  // clients, one already closed, the result is 1.
  for (const auto& [id, pid] : watched) {
    if (platform::process_alive(pid)) continue;
    if (close_session_in_registry(registry, id)) ++closed;
  }
  return closed;
}

boost::asio::awaitable<void> dead_client_sweeper(SharedDaemonState registry,
                                                 std::chrono::steady_clock::duration interval) {
  for (;;) {
    // Sleeping first puts the first sweep one interval after the start. Each sweep is awaited, so
    // two never overlap.
    co_await runtime::sleep_for(interval);
    runtime::Runtime* rt = runtime::current();
    if (rt == nullptr) {
      close_sessions_of_dead_clients(*registry);
      continue;
    }
    // Named: g++ 12 mishandles lambda temporaries inside co_await.
    auto sweep = [registry] { close_sessions_of_dead_clients(*registry); };
    co_await runtime::spawn_blocking(rt->blocking(), std::move(sweep));
  }
}

}  // namespace tessarin::daemon
