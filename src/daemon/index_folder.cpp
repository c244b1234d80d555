/*
 * Moves a session to the project of a given root, or rebuilds the project it already uses, and
 * answers with file and symbol counts. run_daemon_index_folder resolves the path, settles
 * idempotency and an optional snapshot reset, then has rehome_and_reload change the project map,
 * stop the target's watcher, rebuild the index and start a new watcher. Rehoming notes those
 * changes so that undo_locked can reverse them after an error. Where both registry locks are held,
 * projects is taken before sessions; the rebuild holds neither. Records that leave the map gather
 * in `dropped` and are released after the locks.
 */
#include "daemon/index_folder.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "daemon/project_release.h"
#include "daemon/registry.h"
#include "edit_safety/idempotency.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/build/load.h"
#include "live_index/relations/git_temporal.h"
#include "live_index/version/shared_index.h"
#include "observability/log.h"
#include "platform/platform.h"
#include "live_index/persist/snapshot.h"
#include "tools/admin/index_folder.h"
#include "tools/render/runtime_identity.h"

namespace fs = std::filesystem;
namespace idem = tessarin::edit_safety;

namespace tessarin::daemon {

namespace {

constexpr const char* kTarget = "tessarin::daemon::index_folder";

std::mutex g_fault_mu;
IndexFolderFault g_fault;

// The hook is copied under the mutex and called outside it, so it may block or install another
// hook without a deadlock. With no hook set, every step passes.
std::optional<Error> fault_at(IndexFolderStep step) {
  IndexFolderFault fault;
  {
    std::lock_guard lock(g_fault_mu);
    fault = g_fault;
  }
  return fault ? fault(step) : std::nullopt;
}

Error unknown_session(const std::string& session_id) { return Error(fmt::format("unknown session '{}'", session_id)); }

Error missing_target() { return Error("missing target project after reload"); }

// A new watcher under a new flag; false when the step failed.
std::optional<Error> start_watcher(DaemonProjectRecord& record) {
  // A returned error means failure and nullopt means success. On failure the record's flag and
  // task are left as they were.
  if (auto failed = fault_at(IndexFolderStep::start_watcher)) return failed;
  auto task = spawn_project_watcher(record.canonical_root, record.index, record.watcher_status, record.watch_after,
                                    record.watch_ahead);
  // A record that got no task still receives a fresh flag set to false, not the one that belonged
  // to the stopped watcher.
  record.cancel = task ? task->cancel_flag() : std::make_shared<std::atomic<bool>>(false);
  record.watcher_task = std::move(task);
  return std::nullopt;
}

// What the call changed, so that a failure can put it back.
struct Rehoming {
  std::string old_id;
  bool moved = false;                                  // the session changed sets
  // Lets undo_locked remove the target again, and lets the rebuild be skipped when there is no
  // reset.
  bool opened_here = false;                            // the target was opened by this call
  // Kept whole, with its loaded index, so that undoing needs no reload.
  std::shared_ptr<DaemonProjectRecord> removed_old;    // the old project, taken out of the map
  // True from the stop of the target's watcher until its new one has started.
  bool target_watcher_stopped = false;
};

// With the projects write lock held.
void undo_locked(DaemonState& state, const std::string& session_id, const std::string& new_id, Rehoming& r,
                 std::vector<std::shared_ptr<DaemonProjectRecord>>& dropped) {
  // Each part below runs only if its step took place, so a failure at any point can come here.
  // After a failed open_project, for example, both flags are false and nothing changes.
  ProjectMap& projects = state.projects.map;
  bool session_alive = false;
  {
    std::shared_lock sessions(state.sessions.mu);
    session_alive = state.sessions.map.contains(session_id);
  }
  if (r.moved) {
    if (DaemonProjectRecord* target = find_project_record(projects, new_id)) {
      remove_session_id(target->session_ids, session_id);
      // Only a project this call opened is taken out again, and only if no other session has
      // joined it since.
      if (r.opened_here && target->session_ids.empty()) {
        auto gone = remove_project_record(projects, new_id);
        stop_project_watcher(*gone);
        dropped.push_back(std::move(gone));
        r.target_watcher_stopped = false;
      }
    }
    // A session closed meanwhile is not put back (nor its emptied project).
    if (!session_alive) {
    } else if (DaemonProjectRecord* old = find_project_record(projects, r.old_id)) {
      // The old project is still in the map, because other sessions use it or it was opened again,
      // so adding the id back is enough.
      old->session_ids.insert(session_id);
    } else if (r.removed_old) {
      // The old project had left the map with its watcher stopped, so it needs a new watcher
      // before it returns. If that fails, the project still goes back and the failure is logged.
      r.removed_old->session_ids.insert(session_id);
      if (auto failed = start_watcher(*r.removed_old))
        log::error(kTarget, "watcher not restarted for a project put back after a failed index_folder",
                   {{"project_id", r.old_id}, {"error", failed->message()}});
      insert_project(projects, r.old_id, std::move(r.removed_old));
    }
  }
  if (r.target_watcher_stopped) {
    DaemonProjectRecord* target = find_project_record(projects, new_id);
    // Another call may have started a watcher since the lock was dropped; a second one must not
    // replace it.
    if (target != nullptr && !target->watcher_task) {
      if (auto failed = start_watcher(*target))
        log::error(kTarget, "watcher not restarted after a failed index_folder",
                   {{"project_id", new_id}, {"error", failed->message()}});
    }
  }
}

struct Reloaded {
  std::uint64_t files = 0;
  std::uint64_t symbols = 0;
  std::string runtime_line;  // after a reset only
};

// Steps 7 to 10. Errors leave `r` describing what to undo.
Result<Reloaded> rehome_and_reload(DaemonState& state, const std::string& session_id, const fs::path& canonical,
                                   const std::string& new_id, bool reset, Rehoming& r,
                                   std::vector<std::shared_ptr<DaemonProjectRecord>>& dropped) {
  // A new project is loaded before any registry lock, as opening a session
  // does; a racing open of the same root wins and this record is dropped.
  std::shared_ptr<DaemonProjectRecord> opened;
  // Only a hint, taken under shared locks: the state can change before the write lock, where it is
  // checked again. An unknown session says false here and is reported there.
  auto needs_open = [&] {
    std::shared_lock projects(state.projects.mu);
    std::shared_lock sessions(state.sessions.mu);
    auto it = state.sessions.map.find(session_id);
    if (it == state.sessions.map.end()) return false;
    return it->second->project_id != new_id && find_project_record(state.projects.map, new_id) == nullptr;
  };
  std::shared_ptr<DaemonProjectRecord> target;
  std::shared_ptr<live_index::SharedIndex> target_index;
  // Makes at most three passes. If the target is present at the hint but gone under the write
  // lock, pass 0 has nothing loaded and goes round again, and pass 1 loads it and inserts it. A
  // pass with attempt 2 that still has nothing loaded gives up.
  for (int attempt = 0;; ++attempt) {
    if (!opened && needs_open()) {
      if (auto failed = fault_at(IndexFolderStep::open_project)) return *failed;
      auto built = open_project(canonical, /*beside_serving=*/true);
      // The registry is unchanged up to here, so `r` holds nothing to undo.
      if (!built.ok()) return built.error();
      opened = std::move(built).value();
    }
    std::unique_lock projects(state.projects.mu);
    {
      std::shared_lock sessions(state.sessions.mu);
      auto it = state.sessions.map.find(session_id);
      if (it == state.sessions.map.end()) return unknown_session(session_id);
      // Read under the write lock, because another call may have moved the session since the hint.
      r.old_id = it->second->project_id;
    }
    // When both ids are equal the session stays where it is, and only the watcher stop and the
    // rebuild follow.
    if (r.old_id != new_id) {
      if (find_project_record(state.projects.map, new_id) == nullptr) {
        // Gone again since the open check (or never checked): open it
        // outside the lock and come back.
        if (!opened) {
          if (attempt >= 2) return missing_target();
          continue;
        }
        auto surplus = insert_project_if_absent(state.projects.map, new_id, std::move(opened));
        // No surplus means that our record went into the map; only then is it activated and marked
        // as opened here.
        if (!surplus) {
          activate_project(*find_project_record(state.projects.map, new_id));
          r.opened_here = true;
        } else {
          dropped.push_back(std::move(surplus));
        }
      }
      if (DaemonProjectRecord* old = find_project_record(state.projects.map, r.old_id))
        remove_session_id(old->session_ids, session_id);
      find_project_record(state.projects.map, new_id)->session_ids.insert(session_id);
      r.moved = true;
      DaemonProjectRecord* old = find_project_record(state.projects.map, r.old_id);
      // A project whose sessions were {s1} is empty once s1 has moved, so it leaves the map and
      // waits in `r` for a possible undo. With {s1, s2} it stays and keeps its watcher.
      if (old != nullptr && old->session_ids.empty()) {
        r.removed_old = remove_project_record(state.projects.map, r.old_id);
        stop_project_watcher(*r.removed_old);
      }
    }
    // Still set when another call put the target into the map first; the extra copy is released
    // later.
    if (opened) dropped.push_back(std::move(opened));
    auto it = state.projects.map.find(new_id);
    if (it == state.projects.map.end()) return missing_target();
    // These shares keep the record and its index alive while the lock is dropped. The index
    // pointer also serves below to recognise the same project again.
    target = it->second;
    target_index = target->index;
    // The watcher stays down during the rebuild, which works on the same index. From here on a
    // failure has to start it again.
    stop_project_watcher(*target);
    r.target_watcher_stopped = true;
    break;
  }

  // The rebuild, with no registry lock held. A project opened just now was
  // loaded moments ago and is not loaded again, unless the call resets it:
  // the reset names the rebuild's generation.
  if (!r.opened_here || reset) {
    if (auto failed = fault_at(IndexFolderStep::reload)) return *failed;
    // Stays as the answer when the project has no index.
    Result<void> built = Error("no index is attached to this project");
    if (target_index) {
      try {
        // The target's version in place, and every other project, keep answering meanwhile.
        live_index::ScopedIndexingPool in_background(live_index::rebuild_pool());
        built = live_index::build_reload_data(*target_index, canonical);
      } catch (...) {
        // An exception has to become an error here; let through, it would skip the undo and leave
        // the session id moved and the watcher stopped.
        built = Error(exception_message(std::current_exception(), "index reload failed"));
      }
    }
    if (!built.ok()) return built.error();
  }

  std::unique_lock projects(state.projects.mu);
  // Looked up afresh, because the map was open to other calls during the rebuild. The raw pointer
  // is good only while this lock is held.
  DaemonProjectRecord* record = find_project_record(state.projects.map, new_id);
  // Closed and perhaps reopened meanwhile: not the project this call rebuilt.
  if (record == nullptr || record->index != target_index) return missing_target();
  auto view = live_index::load_index_status_view(*record->index);
  // Counted before the new watcher starts, so the answer describes the index as rebuilt.
  Reloaded counts{view->file_count, view->total_symbols};
  // On failure target_watcher_stopped is still true, and the undo tries the start once more.
  if (auto failed = start_watcher(*record)) return *failed;
  r.target_watcher_stopped = false;
  // These three fields are set before new_project_server, which is given the whole record.
  record->canonical_root = canonical;
  record->project_name = project_name_for_canonical_root(canonical);
  record->project_id = project_id_for_root(canonical);
  record->server = new_project_server(*record);
  if (reset) {
    // Stored before the identity is built, since that is made from the same index.
    record->index->index_folder_generation.store(record->index->project_generation.load());
    auto identity = tools::render::build_runtime_identity(
        record->server, record->index.get(), *view, tools::render::RuntimeMode::DaemonReusedSession, new_id,
        session_id, canonical);
    counts.runtime_line = tools::render::format_runtime_line(identity);
  }
  live_index::start_git_temporal_computation(record->index, canonical, record->index->project_generation.load());
  return counts;
}

}  // namespace

// An empty function switches the faults off again.
void set_index_folder_fault_for_testing(IndexFolderFault fault) {
  std::lock_guard lock(g_fault_mu);
  g_fault = std::move(fault);
}

Result<std::string> run_daemon_index_folder(DaemonState& state, const std::string& session_id,
                                            tools::IndexFolderInput input, bool reset) {
  auto canonical_result = canonicalize_project_root(input.path);
  if (!canonical_result.ok()) return canonical_result.error();
  const fs::path canonical = std::move(canonical_result).value();
  // Tested on the resolved path, before a reservation is made, a snapshot removed or a project
  // opened.
  if (platform::is_system_path(canonical, platform::home_dir())) return tools::sensitive_path_refusal(canonical);
  const std::string new_id = project_id_for_root(canonical);

  // Stays empty when the session's project is no longer in the map; the idempotency calls take it
  // either way.
  std::optional<fs::path> current_root;
  {
    std::shared_lock projects(state.projects.mu);
    std::shared_lock sessions(state.sessions.mu);
    auto it = state.sessions.map.find(session_id);
    if (it == state.sessions.map.end()) return unknown_session(session_id);
    if (const DaemonProjectRecord* p = find_project_record(state.projects.map, it->second->project_id))
      current_root = p->canonical_root;
  }

  // Once a reservation is held, each return below completes it, as Failed or as Completed.
  std::optional<idem::IdempotencyReservation> reservation;
  if (input.idempotency_key) {
    idem::ReservationOutcome outcome =
        idem::reserve_or_replay_index_folder(canonical, current_root, canonical, *input.idempotency_key, reset);
    if (auto* error = std::get_if<idem::IdempotencyError>(&outcome)) return idem::format_idempotency_error(*error);
    if (auto* replay = std::get_if<idem::IdempotencyReplay>(&outcome)) {
      auto replayed =
          tools::replay_if_still_valid(*replay, canonical, current_root, reservation, *input.idempotency_key, reset);
      // A replay that no longer holds does not return here; the call goes on and does the work
      // again.
      if (replayed) return std::move(*replayed);
    } else {
      reservation = std::get<idem::IdempotencyReservation>(std::move(outcome));
    }
  }

  // Before the target is opened or reloaded, so that neither restores it.
  std::optional<live_index::persist::SnapshotResetOutcome> reset_outcome;
  if (reset) {
    auto removed = live_index::persist::remove_index_snapshot_files(canonical);
    if (!removed.ok()) {
      // A failed reset is returned as an ordinary answer, not as an error. No project or session
      // has been touched yet, so there is nothing to undo.
      std::string answer = "Reset failed: " + removed.error().message();
      if (reservation) {
        (void)idem::complete_idempotency_record(reservation->dirs, reservation->key, reservation->request_hash,
                                                idem::ReplayStatus::Failed, answer);
      }
      return answer;
    }
    reset_outcome = std::move(removed).value();
  }

  Rehoming rehoming;
  // Released after every lock: the last share of a large index is slow to free.
  std::vector<std::shared_ptr<DaemonProjectRecord>> dropped;
  // Releases the records on every way out of the function. It is declared after `dropped`, so it
  // is destroyed first, and the locks below live in inner scopes that have ended by then.
  struct ReleaseDropped {
    std::vector<std::shared_ptr<DaemonProjectRecord>>& records;
    ~ReleaseDropped() {
      for (auto& r : records) release_dropped_project(std::move(r));
    }
  } release_dropped{dropped};
  auto reloaded = rehome_and_reload(state, session_id, canonical, new_id, reset, rehoming, dropped);
  if (!reloaded.ok()) {
    {
      // The lock was free between the failure and this point, which is why undo_locked looks
      // everything up again.
      std::unique_lock projects(state.projects.mu);
      undo_locked(state, session_id, new_id, rehoming, dropped);
    }
    // Still held when the session closed meanwhile or the old project was already back in the map;
    // it is then released with the rest.
    if (rehoming.removed_old) dropped.push_back(std::move(rehoming.removed_old));
    if (reservation) {
      (void)idem::complete_idempotency_record(reservation->dirs, reservation->key, reservation->request_hash,
                                              idem::ReplayStatus::Failed,
                                              "Index failed: " + reloaded.error().message());
    }
    return reloaded.error();
  }
  if (rehoming.removed_old) dropped.push_back(std::move(rehoming.removed_old));
  // The session's own project_id changes last, after the rebuild has succeeded. Until then it
  // names the old project, so the undo has no session record to restore. A session closed
  // meanwhile is skipped.
  if (rehoming.moved) {
    std::unique_lock sessions(state.sessions.mu);
    auto it = state.sessions.map.find(session_id);
    if (it != state.sessions.map.end()) {
      it->second->project_id = new_id;
      it->second->last_seen_ms.store(unix_now_millis());
    }
  }

  std::string answer = fmt::format("Indexed {} files, {} symbols.", reloaded->files, reloaded->symbols);
  if (reset_outcome) answer += "\n" + tools::format_reset_line(*reset_outcome) + "\n" + reloaded->runtime_line;
  if (reservation) {
    auto stored = idem::complete_idempotency_record(reservation->dirs, reservation->key, reservation->request_hash,
                                                    idem::ReplayStatus::Completed, answer);
    // The index is already in place, so a failed store only adds a warning to this answer.
    if (!stored) answer += "\nIdempotency warning: failed to store replay result: " + stored.error().text();
  }
  return answer;
}

}  // namespace tessarin::daemon
