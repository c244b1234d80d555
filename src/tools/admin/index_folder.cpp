/*
 * Switches the session to another folder, through the daemon or by rebuilding the index in this
 * process. execute_index_folder checks the folder, offers the call to the daemon, then under the
 * switch lock reserves the idempotency key, removes snapshots on a reset, stops the watcher and
 * rebuilds. The project root moves and a new watcher starts only after a good build; a failed one
 * puts the watcher back on the old root. Answers are plain text, and the prefix `Indexed ` is what
 * the other steps read as success.
 */
#include "tools/admin/index_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "discovery/root.h"
#include "edit_safety/idempotency.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/build/load.h"
#include "live_index/persist/snapshot.h"
#include "live_index/relations/git_temporal.h"
#include "live_index/version/shared_index.h"
#include "observability/log.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "tools/core/daemon_proxy.h"
#include "tools/core/index_switch.h"
#include "tools/core/session_inventory.h"
#include "tools/core/tool_catalogue.h"
#include "tools/core/tool_context.h"
#include "tools/edit/apply/batch_journal.h"
#include "tools/render/runtime_identity.h"
#include "watcher/supervisor.h"

namespace tessarin::tools {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace idem = edit_safety;

namespace {

constexpr const char* kTarget = "tessarin::tools::tools";
constexpr std::string_view kResetScope = ".tessarin/index.bin,.tessarin/index.bin.tmp";

std::string display(const fs::path& p) { return text::decode_utf8_lossy(p.string()); }

// Steps 1 to 4: the canonical folder, or the answer that refuses it.
std::variant<fs::path, std::string> checked_folder(const std::string& typed) {
  struct stat st;
  // The text is the path: a NUL byte would name a shorter one.
  if (typed.empty() || typed.find('\0') != std::string::npos || ::stat(typed.c_str(), &st) != 0)
    return "Path does not exist: " + typed;
  // stat() follows links, so a link to a directory passes here and is resolved below.
  if (::stat(typed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "Path is not a directory: " + typed;
  // With a null buffer realpath() allocates the result, which is copied into `canonical` before it
  // is freed. The system-path check then judges the resolved path, so a link is judged by its
  // target.
  char* resolved = ::realpath(typed.c_str(), nullptr);
  if (resolved == nullptr) return "Cannot resolve path: " + platform::errno_text(errno);
  fs::path canonical(resolved);
  std::free(resolved);
  if (discovery::is_system_path(canonical)) return sensitive_path_refusal(canonical);
  // And one this user cannot list: walked, it would index as an empty folder.
  if (auto why = platform::folder_unlistable(canonical)) return "Cannot read directory: " + typed + ": " + *why;
  return canonical;
}

// False when there is no root yet. Both sides are normalised, so two spellings with the same
// normal form count as one folder.
bool rooted_at(const std::optional<fs::path>& current, const fs::path& canonical) {
  return current && idem::normalize_index_folder_path(*current) == idem::normalize_index_folder_path(canonical);
}

// Does nothing without a reservation. Otherwise the failure is stored as the key's answer; a
// failure to store it is ignored, as the caller is already returning an error text.
void record_failure(const std::optional<idem::IdempotencyReservation>& reservation, const std::string& answer) {
  if (!reservation) return;
  (void)idem::complete_idempotency_record(reservation->dirs, reservation->key, reservation->request_hash,
                                          idem::ReplayStatus::Failed, answer);
}

}  // namespace

std::string format_reset_line(const live_index::persist::SnapshotResetOutcome& outcome) {
  return fmt::format("Reset: scope={} | removed={} | missing={}", kResetScope, outcome.removed.size(),
                     outcome.missing.size());
}

std::string sensitive_path_refusal(const fs::path& canonical) {
  return fmt::format("Refused to index sensitive system path: {}.                  Use a project directory instead.",
                     display(canonical));
}

// Returns the stored answer, or nullopt with `rerun` set when the work must be done again. If key
// K indexed folder A and the session has since moved to B, the stored `Indexed ...` text no longer
// describes the session, so A is built anew. A stored failure is replayed as it stands, and so is
// a success for which no new reservation can be had.
std::optional<std::string> replay_if_still_valid(idem::IdempotencyReplay& replay, const fs::path& canonical,
                                                 const std::optional<fs::path>& current,
                                                 std::optional<idem::IdempotencyReservation>& rerun,
                                                 const std::string& key, bool reset) {
  if (!replay.text.starts_with("Indexed ") || rooted_at(current, canonical)) return std::move(replay.text);
  rerun = rerun_reservation(canonical, current, key, reset);
  if (!rerun) return std::move(replay.text);
  return std::nullopt;
}

std::optional<idem::IdempotencyReservation> rerun_reservation(const fs::path& canonical,
                                                              const std::optional<fs::path>& current,
                                                              const std::string& key, bool reset) {
  // The hash covers the normalised path and the reset flag, so the same folder with another reset
  // value is a different request.
  nlohmann::json request = {{"path", idem::normalize_index_folder_path(canonical)}, {"reset", reset}};
  auto hash = idem::idempotency_request_hash("index_folder", request);
  if (!hash) return std::nullopt;
  // The record may lie in the store of the folder that was the root when the key was reserved. If
  // the current root's store has a directory for this key, completion goes there; otherwise the
  // target folder's store is used.
  fs::path store_root = canonical;
  if (current && !rooted_at(current, canonical)) {
    auto previous = idem::ensure_idempotency_dirs(*current);
    std::error_code ec;
    // symlink_status() does not follow a link, so only a real directory counts, and the error_code
    // overload lets an absent record read as "not there" instead of throwing.
    if (previous && fs::symlink_status(previous->records / idem::idempotency_key_hash(key), ec).type() ==
                        fs::file_type::directory)
      store_root = *current;
  }
  auto dirs = idem::ensure_idempotency_dirs(store_root);
  if (!dirs) return std::nullopt;
  return idem::IdempotencyReservation{std::move(*dirs), key, std::move(*hash)};
}

asio::awaitable<void> stop_running_watcher(const ToolContext& server, std::chrono::milliseconds deadline) {
  if (!server.running_watcher) co_return;
  std::optional<watcher::WatcherTaskHandle> handle;
  {
    // The handle is taken out under the lock and the lock is released before the co_await below,
    // since a std::mutex must not be held across a suspension that may resume on another thread.
    // The slot is left empty, so a second caller finds nothing to stop.
    std::lock_guard lock(server.running_watcher->mu);
    handle.swap(server.running_watcher->handle);
  }
  if (!handle) co_return;
  // The flag asks the watcher to finish by itself; abort() follows only when the deadline passes
  // first. The wait blocks its thread, which is why it goes to the pool when there is one.
  handle->cancel_flag()->store(true);
  auto wait = [h = *handle, deadline] { return h.wait_finished(deadline); };
  bool ended = false;
  if (server.blocking != nullptr) {
    ended = co_await runtime::spawn_blocking(*server.blocking, std::move(wait));
  } else {
    ended = wait();
  }
  if (!ended) {
    log::warn(kTarget, "watcher: previous watcher did not stop within 2s before index reload");
    handle->abort();
  }
}

// A reindex on the daemon, followed here: the folder becomes the root and
// the session's own index is emptied, so that a later fallback builds it.
void mirror_daemon_reindex(const ToolContext& server, const fs::path& canonical) {
  rebind_project_root(server, canonical);
  // The daemon holds the session on that project now; a reconnect must
  // not put it back on the one it was opened for.
  if (server.daemon_session && server.daemon_session->caller) server.daemon_session->caller->moved_to(canonical);
  const std::shared_ptr<live_index::SharedIndex> shared = server.shared_index;
  if (!shared) return;
  {
    // The empty index and the new generation are set under one hold of writer_lock, so no other
    // holder of it sees one without the other. The symbols' lock is taken after this one is
    // released, so the two are never nested here.
    std::lock_guard lock(shared->writer_lock);
    live_index::publish_index(*shared, live_index::new_empty_live_index());
    shared->project_generation.fetch_add(1);
    shared->index_folder_generation.store(0);
  }
  std::lock_guard side(shared->pre_edit_symbols_lock);
  shared->pre_edit_symbols.clear();
}

asio::awaitable<std::string> execute_index_folder(const ToolContext& server, IndexFolderInput input) {
  // Judged here first: the daemon would resolve a relative path against
  // its own working folder, not this session's.
  auto checked = checked_folder(input.path);
  if (auto* refusal = std::get_if<std::string>(&checked)) co_return std::move(*refusal);
  const fs::path canonical = std::get<fs::path>(std::move(checked));

  const auto reset_env = platform::get_env("TESSARIN_INDEX_FOLDER_RESET");
  // Only the exact value `1` asks for a reset; `true` or an unset variable does not.
  const bool reset = reset_env && *reset_env == "1";

  if (holds_daemon_session(server)) {
    // A copy, so that `input` is unchanged if the daemon gives no answer and the call goes on
    // locally. `body` refers to it, which holds because both live in this coroutine's frame across
    // the co_await.
    IndexFolderInput forwarded = input;
    forwarded.path = canonical.string();
    // The reset is this session's choice, not the daemon's environment.
    std::function<std::string()> body = [&forwarded, reset] {
      auto params = record::input::write_record(forwarded);
      if (reset) params["reset"] = true;
      return params.dump();
    };
    if (std::optional<std::string> answer = co_await proxy_call(server, "index_folder", body)) {
      // A refusal or error from the daemon is passed on without moving this session's root.
      if (answer->starts_with("Indexed ")) mirror_daemon_reindex(server, canonical);
      co_return std::move(*answer);
    }
  }

  // Declared at function level so that the guard is held through every suspension below, until the
  // coroutine returns.
  std::optional<IndexSwitchLock::Guard> switch_guard;
  if (server.index_switch) switch_guard.emplace(co_await server.index_switch->acquire());

  // Read after the lock is acquired, because a switch this call waited for may have changed the
  // root.
  const std::optional<fs::path> current = current_repo_root(server);

  std::optional<idem::IdempotencyReservation> reservation;
  // Three outcomes: an error ends the call, a replay ends it unless the stored success is out of
  // date, and a fresh reservation goes on. In the out-of-date case replay_if_still_valid has
  // filled `reservation` itself.
  if (input.idempotency_key) {
    idem::ReservationOutcome outcome =
        idem::reserve_or_replay_index_folder(canonical, current, canonical, *input.idempotency_key, reset);
    if (auto* error = std::get_if<idem::IdempotencyError>(&outcome)) co_return idem::format_idempotency_error(*error);
    if (auto* replay = std::get_if<idem::IdempotencyReplay>(&outcome)) {
      auto replayed = replay_if_still_valid(*replay, canonical, current, reservation, *input.idempotency_key, reset);
      if (replayed) co_return std::move(*replayed);
    } else {
      reservation = std::get<idem::IdempotencyReservation>(std::move(outcome));
    }
  }

  std::optional<live_index::persist::SnapshotResetOutcome> reset_outcome;
  // Done while the old watcher still runs, so a failed removal returns with nothing to restart.
  if (reset) {
    auto removed = live_index::persist::remove_index_snapshot_files(canonical);
    if (!removed.ok()) {
      std::string answer = "Reset failed: " + removed.error().message();
      record_failure(reservation, answer);
      co_return answer;
    }
    reset_outcome = std::move(removed.value());
  }

  // From here on the call runs to its end even when the request is
  // cancelled: a half-done switch would serve one folder's index under the
  // other's root, with no watcher and the key reserved for good.
  // The start-up build is stopped only once this one has succeeded: a
  // failed switch leaves the project as it was.
  bool had_watcher = false;
  // Noted before the stop, which empties the handle; the failure path needs it to know whether to
  // start a watcher again.
  if (server.running_watcher) {
    std::lock_guard lock(server.running_watcher->mu);
    had_watcher = server.running_watcher->handle.has_value();
  }
  co_await stop_running_watcher(server);

  std::shared_ptr<live_index::SharedIndex> shared = server.shared_index;
  std::optional<Result<void>> built;
  // Stands as the reason when there is no index to build into; an exception from the job replaces
  // it.
  std::string panicked = "no index is attached to this server";
  std::optional<fs::path> previous_root;
  if (shared) {
    std::shared_ptr<const live_index::LiveIndex> previous = live_index::load_live_index(*shared);
    previous_root = previous->root;
    // While a version answers, the rebuild must not take the cores its
    // answers run on.
    const bool serving = !previous->is_empty;
    // Drops this coroutine's hold on the old version, so that it does not keep that memory in use
    // for the length of the rebuild. The root and the emptiness flag were copied out first.
    previous.reset();
    // Paired with full_build_ended() below, which is reached after an exception too because the
    // catch takes everything.
    if (server.index) server.index->full_build_started();
    auto job = [shared, canonical, serving] {
      // The new folder is opened as a start opens one: its cut-off batches first.
      edit::recover_batch_journals(canonical);
      // With nothing being served the build keeps the default pool; otherwise the scoped object
      // sends it to the rebuild pool until the job returns.
      if (!serving) return live_index::build_reload_data(*shared, canonical);
      live_index::ScopedIndexingPool in_background(live_index::rebuild_pool());
      return live_index::build_reload_data(*shared, canonical);
    };
    try {
      if (server.blocking != nullptr) {
        built.emplace(co_await runtime::spawn_blocking(*server.blocking, std::move(job)));
      } else {
        built.emplace(job());
      }
    } catch (...) {
      panicked = exception_message(std::current_exception(), "unknown error");
    }
    if (server.index) server.index->full_build_ended();
  }
  // An empty `built` means an exception or no index at all, a filled one without a value an
  // ordinary build error. Both leave the project root untouched.
  if (!built || !built->ok()) {
    std::string answer = built ? "Index failed: " + built->error().message()
                               : "Index failed: reload task panicked: " + panicked;
    // The old project keeps being followed.
    if (had_watcher && previous_root && server.running_watcher) {
      asio::any_io_executor ex = co_await asio::this_coro::executor;
      auto handle = watcher::spawn_watcher_task(ex, *previous_root, shared, server.watcher_status);
      std::lock_guard lock(server.running_watcher->mu);
      server.running_watcher->handle = std::move(handle);
    }
    record_failure(reservation, answer);
    co_return answer;
  }
  if (server.cold_build_stop) server.cold_build_stop->store(true);

  if (reset) shared->index_folder_generation.store(shared->project_generation.load());
  // Loaded once, so the counts in the answer and the runtime line on a reset describe the same
  // view.
  std::shared_ptr<const live_index::IndexStatusView> view = live_index::load_index_status_view(*shared);
  rebind_project_root(server, canonical);
  if (server.running_watcher) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    // Spawned outside the lock, which is held just for the assignment.
    auto handle = watcher::spawn_watcher_task(ex, canonical, shared, server.watcher_status);
    std::lock_guard lock(server.running_watcher->mu);
    server.running_watcher->handle = std::move(handle);
  }
  log::info(kTarget, "file watcher restarted after index_folder", {{"root", display(canonical)}});
  const std::uint64_t generation = shared->project_generation.load();
  // Reindexing the same folder keeps its old statistics until new ones arrive. A first build,
  // where there was no previous root, counts as a change.
  if (previous_root != live_index::load_live_index(*shared)->root) {
    // Another repository's statistics must not answer for this one until
    // its own arrive, nor for good when its computation fails.
    using live_index::GitTemporalState;
    (void)live_index::publish_git_temporal_state(
        *shared, live_index::GitTemporalIndex::empty(GitTemporalState{GitTemporalState::Kind::Computing, {}}),
        generation);
  }
  live_index::start_git_temporal_computation(shared, canonical, generation);
  if (server.blocking != nullptr) {
    // The replaced version's memory is free by now but kept by the
    // allocator: without this, each switch leaves the process larger.
    try {
      // Neither a refused submit nor its exception may spoil a switch that has already succeeded,
      // so it is logged and the answer still goes out.
      server.blocking->submit([] { platform::release_free_memory(); });
    } catch (const std::exception& e) {
      log::warn(kTarget, "freed memory not handed back after index_folder", {{"error", e.what()}});
    }
  }

  // The opening `Indexed ` must stay: replay_if_still_valid and the daemon branch above test for
  // it to recognise a success.
  std::string answer = fmt::format("Indexed {} files, {} symbols.", view->file_count, view->total_symbols);
  if (reset_outcome) {
    answer += "\n" + format_reset_line(*reset_outcome);
    auto identity = render::build_runtime_identity(server, shared.get(), *view, render::local_runtime_mode(server),
                                                   std::nullopt, std::nullopt, canonical);
    answer += "\n" + render::format_runtime_line(identity);
  }
  if (reservation) {
    // Stored before the warning is added, so a replay returns the answer with its reset lines but
    // without the warning. The token count below covers the text as sent.
    auto stored = idem::complete_idempotency_record(reservation->dirs, reservation->key, reservation->request_hash,
                                                    idem::ReplayStatus::Completed, answer);
    if (!stored) answer += "\nIdempotency warning: failed to store replay result: " + stored.error().text();
  }
  if (server.session_inventory) server.session_inventory->record_tool_tokens("index_folder", inventory_tokens(answer.size()));
  co_return answer;
}

void install_index_folder(ToolCatalogue& catalogue) {
  catalogue.set_handler(
      "index_folder", record_handler<IndexFolderInput>([](const ToolContext& server, IndexFolderInput input,
                                                          ToolCall) -> asio::awaitable<RpcOutcome> {
        co_return result_status::plain_text_result(co_await execute_index_folder(server, std::move(input)));
      }));
}

}  // namespace tessarin::tools
