// The MCP server mode: logging first, then the session mode. With a project
// root and no opt-out the session fronts the shared daemon (found or
// started); when that cannot be had it runs the local session, which
// indexes the project in this process while it already serves.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "common/text.h"
#include "daemon/client/connect.h"
#include "discovery/root.h"
#include "git/libgit2.h"
#include "install/version.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/build/load.h"
#include "live_index/persist/restore.h"
#include "live_index/persist/serve_restored.h"
#include "live_index/persist/snapshot.h"
#include "live_index/persist/verify.h"
#include "live_index/version/shared_index.h"
#include "main/checkpoint.h"
#include "main/daemon_session.h"
#include "main/entry.h"
#include "main/session.h"
#include "mcp/mcp_server.h"
#include "mcp/stdio_server.h"
#include "observability/log.h"
#include "observability/observability.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "runtime/runtime.h"
#include "runtime/shutdown_signals.h"
#include "sidecar/listen_address.h"
#include "sidecar/server.h"
#include "tools/core/index_switch.h"
#include "tools/edit/apply/batch_journal.h"
#include "tools/search/untracked.h"

namespace fs = std::filesystem;

namespace tessarin::main {
namespace {

constexpr const char* kTarget = "tessarin";

}  // namespace

std::optional<std::uint64_t> cold_index_job(const std::shared_ptr<live_index::SharedIndex>& shared, const fs::path& root,
                                           const std::shared_ptr<SharedIndexState>& state,
                                           const std::atomic<bool>* stop, std::function<void()> after_walk) {
  log::info(kTarget, "cold-start indexing in background");
  // However the build ends, the index stops reading as loading.
  struct ClearFlag {
    SharedIndexState& state;
    ~ClearFlag() { state.set_cold_build_running(false); }
  } clear_flag{*state};
  std::optional<std::string> failure;
  bool discarded = false;
  try {
    auto r = live_index::build_reload_data(*shared, root,
                                           live_index::ReloadGuard{stop, nullptr, std::move(after_walk), true});
    if (!r.ok()) {
      failure = r.error().message();
    } else {
      discarded = r.value() == live_index::ReloadOutcome::Discarded;
    }
  } catch (...) {
    failure = exception_message(std::current_exception(), "unknown error");
  }
  if (discarded) {
    // An index_folder replaced the index meanwhile: this root is no longer the project.
    log::info(kTarget, "background cold-start indexing discarded: the index was replaced");
    return std::nullopt;
  }
  if (!failure) {
    log::info(kTarget, "background cold-start indexing complete");
    return shared->project_generation.load();
  }
  log::error(kTarget, "background cold-start indexing failed", {{"e", *failure}});
  // After the install, so that its raised generation does not turn the
  // history statistics away.
  live_index::start_git_temporal_computation(shared, root, shared->project_generation.load());
  // The empty version stays published; it says why.
  if (live_index::load_live_index(*shared)->is_empty)
    live_index::record_empty_reason(*shared, "background cold-start indexing failed: " + *failure);
  return std::nullopt;
}

void start_after_cold_build(runtime::Runtime& rt, const fs::path& root, std::shared_ptr<live_index::SharedIndex> shared,
                            std::shared_ptr<watcher::WatcherStatus> status,
                            std::shared_ptr<watcher::RunningWatcher> running,
                            std::shared_ptr<tools::IndexSwitchLock> index_switch, std::uint64_t generation,
                            bool start_history, std::shared_ptr<watcher::WatchAhead> ahead) {
  auto start = [](runtime::Runtime* rt, fs::path root, std::shared_ptr<live_index::SharedIndex> shared,
                  std::shared_ptr<watcher::WatcherStatus> status, std::shared_ptr<watcher::RunningWatcher> running,
                  std::shared_ptr<tools::IndexSwitchLock> index_switch, std::uint64_t generation, bool start_history,
                  std::shared_ptr<watcher::WatchAhead> ahead) -> boost::asio::awaitable<void> {
    // Under the switch lock: an index_folder either ran before (and the
    // version is no longer this build's) or waits until this is done.
    auto guard = co_await index_switch->acquire();
    if (shared->project_generation.load() != generation) {
      log::info(kTarget, "background cold-start indexing discarded: the index was replaced");
      co_return;
    }
    start_session_watcher(*rt, root, shared, std::move(status), running, std::move(ahead));
    if (start_history) live_index::start_git_temporal_computation(shared, root, generation);
  };
  boost::asio::co_spawn(rt.executor(),
                        start(&rt, root, std::move(shared), std::move(status), std::move(running),
                              std::move(index_switch), generation, start_history, std::move(ahead)),
                        boost::asio::detached);
}

void start_session_watcher(runtime::Runtime& rt, const fs::path& root, std::shared_ptr<live_index::SharedIndex> shared,
                           std::shared_ptr<watcher::WatcherStatus> status,
                           const std::shared_ptr<watcher::RunningWatcher>& running,
                           std::shared_ptr<watcher::WatchAhead> ahead) {
  watcher::SupervisorOptions options;
  options.ahead = std::move(ahead);
  auto handle = watcher::spawn_watcher_task(rt.executor(), root, std::move(shared), std::move(status), std::move(options));
  {
    std::lock_guard lock(running->mu);
    running->handle = std::move(handle);
  }
  log::info(kTarget, "file watcher started");
}

std::string project_name_of(const std::optional<fs::path>& root) {
  if (!root) return "project";
  std::string name = root->filename().string();
  if (name.empty()) name = fs::path(root->string()).parent_path().filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return "project";
  return name;
}

namespace {

void log_ready_or_degraded(const live_index::SharedIndex& shared) {
  auto view = live_index::load_index_status_view(shared);
  if (view->state == live_index::IndexState::Ready) {
    auto ms = static_cast<std::uint64_t>(view->load_duration.count() / 1000000);
    log::info(kTarget, "LiveIndex ready",
              {{"files", view->file_count}, {"symbols", view->total_symbols}, {"parsed", view->parsed_count},
               {"partial", view->partial_count}, {"failed", view->failed_count}, {"duration_ms", ms}});
  } else if (view->state == live_index::IndexState::Degraded) {
    log::error(kTarget, "circuit breaker tripped \xE2\x80\x94 index degraded",
               {{"summary", view->degraded_reason.value_or("circuit breaker tripped")}});
  }
}

// Everything the session hands to its background start.
struct SessionStart : LocalWork::Index {
  runtime::Runtime* rt;
  fs::path root;
  // Placed beside the load; the watcher's start takes them.
  std::shared_ptr<watcher::WatchAhead> ahead;
};

// The reference maps and name grams the restore left for after its
// publication, made on the blocking pool; then `after` runs.
void complete_restored_ref_maps(const SessionStart& s, live_index::persist::RestoredPublication publication,
                                std::function<void()> after) {
  s.rt->blocking().submit([s, publication = std::move(publication), after = std::move(after)]() mutable {
    live_index::persist::complete_restored_ref_maps(*s.shared, s.root, publication);
    after();
  });
}

// Publishes the restored index over the placeholder under the switch lock,
// unless an index_folder replaced or began replacing the index meanwhile;
// then the reference maps it left for later, the check against the disk,
// the watcher and the history start.
void publish_restored(SessionStart s, std::shared_ptr<live_index::persist::RestoredIndex> restored,
                      std::uint64_t generation) {
  auto run = [](SessionStart s, std::shared_ptr<live_index::persist::RestoredIndex> restored,
                std::uint64_t generation) -> boost::asio::awaitable<void> {
    struct ClearFlag {
      SharedIndexState& state;
      ~ClearFlag() { state.set_cold_build_running(false); }
    } clear_flag{*s.state};
    auto guard = co_await s.index_switch->acquire();
    live_index::persist::RestoredPublication publication;
    {
      std::lock_guard lock(s.shared->writer_lock);
      // The restore logs nothing when it is dropped: the replacing build
      // logs its own lines.
      if (s.cold_build_stop->load() || s.shared->project_generation.load() != generation) co_return;
      publication = live_index::persist::publish_restored_index(*s.shared, *restored);
      // After the publication: whoever reads this line finds the index there.
      log::info(kTarget, "loaded serialized index from .tessarin/index.bin",
                {{"files", publication.files},
                 {"load_source", "SnapshotRestore"},
                 {"snapshot_verify_state", publication.verify_state},
                 {"stale_left_out", publication.set_aside}});
    }
    live_index::start_git_temporal_computation(s.shared, s.root, generation);
    log_ready_or_degraded(*s.shared);
    // The check against the disk starts after the ready line has read the
    // restored state, since it publishes what changed meanwhile, and after
    // the reference maps are in: its first steps would share the machine
    // with the first answers and with those maps. The watcher starts once
    // the index holds the disk's files (its first whole-tree pass then
    // finds what changed during the check), under the switch lock like
    // after a cold build; a rebuild moved the generation, so the history is
    // computed again for it.
    auto check = [s, mtimes = std::move(restored->snapshot_mtimes), listed = std::move(restored->listed),
                  generation]() mutable {
      s.rt->blocking().submit([s, mtimes = std::move(mtimes), listed = std::move(listed), generation] {
        // The restore grew its heaps in long steps: the free space it left
        // at their ends goes back before the check fills them again.
        platform::release_free_memory();
        bool watching = false;
        auto caught_up = [&] {
          if (watching) return;
          watching = true;
          const std::uint64_t now = s.shared->project_generation.load();
          start_after_cold_build(*s.rt, s.root, s.shared, s.watcher_status, s.running_watcher, s.index_switch, now,
                                 now != generation, s.ahead);
        };
        live_index::persist::VerifyOptions options;
        options.stop = s.cold_build_stop.get();
        options.caught_up = caught_up;
        options.listed = listed ? &*listed : nullptr;
        try {
          live_index::persist::background_verify(s.root, s.shared, mtimes, options);
        } catch (...) {
          log::error(kTarget, "the check of the restored index failed",
                     {{"e", exception_message(std::current_exception(), "unknown error")}});
          if (!s.cold_build_stop->load()) caught_up();
        }
      });
    };
    if (publication.awaiting_ref_maps) {
      complete_restored_ref_maps(s, std::move(publication), std::function<void()>(std::move(check)));
    } else {
      check();
    }
  };
  auto executor = s.rt->executor();
  boost::asio::co_spawn(executor, run(std::move(s), std::move(restored), generation), boost::asio::detached);
}

// On the blocking pool: the snapshot restored when there is a usable one,
// else the cold build; the placeholder reads as Loading until either ends.
void restore_or_build(SessionStart s) {
  const std::uint64_t generation = s.shared->project_generation.load();
  // Before anything reads the files: a batch edit a crash cut off is rolled back.
  tools::edit::recover_batch_journals(s.root);
  s.ahead = std::make_shared<watcher::WatchAhead>(s.root, s.watcher_status);
  // The untracked listing the first miss needs follows the watches' journal
  // from its walk on. Beside a restore, the watches and then that walk run
  // while the snapshot is read: a restore is over before its check, and a
  // listing walked only after it left the first misses after Ready waiting
  // for its whole walk (most of a second on a tree of 20,000 folders).
  // Beside a cold build, the listing is made once the load's own walk is
  // done (the two walks would slow each other).
  const auto make_untracked_listing = [rt = s.rt, root = s.root, status = s.watcher_status, ahead = s.ahead] {
    tools::search_tools::keep_untracked_listing_ready(root, status, rt->blocking(), ahead);
  };
  bool listing_started = false;
  std::error_code ec;
  if (fs::exists(live_index::persist::snapshot_path(s.root), ec)) {
    make_untracked_listing();
    listing_started = true;
  }
  auto restored = live_index::persist::restore_for_serving(s.root, &s.rt->blocking());
  if (restored) {
    if (!listing_started) make_untracked_listing();
    publish_restored(std::move(s), std::move(restored), generation);
    return;
  }
  // The cold build keeps the Loading count it finds and clears it at its end.
  if (s.cold_build_stop->load()) {
    s.state->set_cold_build_running(false);
    return;
  }
  // The watcher follows the disk from the built index on: events applied
  // to the empty placeholder would make a partial index read as ready.
  // A listing made beside an unusable snapshot's read follows the watches
  // already; the build's walk need not start another.
  std::function<void()> after_walk = listing_started ? std::function<void()>([] {}) : make_untracked_listing;
  if (auto generation = cold_index_job(s.shared, s.root, s.state, s.cold_build_stop.get(), std::move(after_walk)))
    start_after_cold_build(*s.rt, s.root, s.shared, s.watcher_status, s.running_watcher, s.index_switch, *generation,
                           true, s.ahead);
}

}  // namespace

struct LocalWork::State {
  runtime::Runtime* rt;
  std::optional<fs::path> root;
  Index index;
  std::optional<SessionStart> index_start;
  std::unique_ptr<PeriodicCheckpoint> checkpoint;
  std::unique_ptr<SettledCheckpoint> settled;
  std::optional<sidecar::SidecarHandle> sidecar;
  bool ended = false;
};

LocalWork::Index LocalWork::Index::fresh() {
  Index index;
  index.shared = live_index::new_shared_index(live_index::new_empty_live_index());
  index.state = std::make_shared<SharedIndexState>(index.shared);
  index.watcher_status = watcher::new_watcher_status();
  index.running_watcher = std::make_shared<watcher::RunningWatcher>();
  index.index_switch = std::make_shared<tools::IndexSwitchLock>();
  index.cold_build_stop = std::make_shared<std::atomic<bool>>(false);
  return index;
}

void LocalWork::Index::serve_in(mcp::McpServer& server, runtime::Runtime& rt) const {
  server.shared_index = shared;
  server.blocking = &rt.blocking();
  server.watcher_status = watcher_status;
  server.running_watcher = running_watcher;
  server.index_switch = index_switch;
  server.cold_build_stop = cold_build_stop;
}

LocalWork::LocalWork(runtime::Runtime& rt, const std::optional<fs::path>& root, bool auto_index_enabled, Index index)
    : s_(std::make_unique<State>()) {
  s_->rt = &rt;
  s_->root = root;
  s_->index = index;
  const auto& shared = index.shared;
  if (!root) {
    std::string message = auto_index_enabled ? "no safe project root found \xE2\x80\x94 starting with empty index"
                                             : "TESSARIN_AUTO_INDEX=false \xE2\x80\x94 starting with empty index";
    log::info(kTarget, message);
    live_index::load_live_index(*shared)->empty_reason->set(message);
  } else {
    log::info(kTarget, "auto-indexing from project root", {{"root", root->string()}});
    // Served at once either way: a snapshot is restored in the background
    // and, without a usable one, the index is built from scratch there.
    // The placeholder reads as Loading until the first version publishes.
    index.state->set_cold_build_running(true);
    std::error_code ec;
    const bool has_snapshot = fs::exists(live_index::persist::snapshot_path(*root), ec);
    s_->index_start = SessionStart{index, &rt, *root};
    // A restore logs its own ready line once it has published.
    if (!has_snapshot) log_ready_or_degraded(*shared);
    if (auto interval =
            live_index::persist::parse_checkpoint_interval(platform::get_env("TESSARIN_CHECKPOINT_INTERVAL_SECS"))) {
      log::info(kTarget, "periodic checkpointing enabled",
                {{"interval_secs", interval->count()}, {"env", "TESSARIN_CHECKPOINT_INTERVAL_SECS"}});
      s_->checkpoint = std::make_unique<PeriodicCheckpoint>(rt, *interval, shared);
    }
  }
  // Whatever folder is the project by then: index_folder may make one.
  s_->settled = std::make_unique<SettledCheckpoint>(rt, shared);
}

LocalWork::~LocalWork() = default;

Result<void> LocalWork::start_sidecar(std::shared_ptr<analytics::TokenStats> token_stats) {
  auto local_sidecar = sidecar::start_local_sidecar(*s_->rt, s_->index.shared, s_->root, sidecar::sidecar_bind_host(),
                                                    s_->index.state, std::move(token_stats));
  if (!local_sidecar) return local_sidecar.error();
  if (local_sidecar->server) log::info(kTarget, "HTTP sidecar started", {{"port", local_sidecar->port}});
  s_->sidecar = std::move(*local_sidecar);
  return {};
}

std::shared_ptr<analytics::TokenStats> LocalWork::token_stats() const {
  return s_->sidecar ? s_->sidecar->token_stats : nullptr;
}

std::function<void(const std::optional<fs::path>&)> LocalWork::root_follower() const {
  if (!s_->sidecar || !s_->sidecar->home) return {};
  return [home = s_->sidecar->home](const std::optional<fs::path>& now) { home->follow(now); };
}

void LocalWork::start_index() {
  if (!s_->index_start) return;
  s_->rt->blocking().submit([s = std::move(*s_->index_start)] {
    // The load or restore is the session's main work: its steps hand off
    // to the indexing threads and back many times a second.
    platform::NormalPolicyScope normal;
    restore_or_build(s);
  });
  s_->index_start.reset();
}

void LocalWork::end() {
  if (s_->ended) return;
  s_->ended = true;
  const auto& shared = s_->index.shared;
  if (s_->checkpoint) s_->checkpoint->cancel();
  s_->settled->cancel();
  // To the root of the version written, whichever folder index_folder
  // last made the project; nothing while no folder was ever a project.
  if (s_->root || live_index::load_live_index(*shared)->root) {
    auto written = live_index::persist::write_snapshot_if_changed(*shared);
    if (written.ok()) {
      if (*written) log::info(kTarget, "index serialized to .tessarin/index.bin");
    } else if (written.error().message() == live_index::persist::kIndexVerifyingText) {
      log::info(kTarget, "the restored index was still being verified; the snapshot on disk is kept");
    } else {
      log::warn(kTarget, "failed to serialize index on shutdown: " + written.error().message());
    }
  }
  if (s_->sidecar) sidecar::shutdown_local_sidecar(*s_->rt, *s_->sidecar);
}

Result<void> run_local_session(runtime::Runtime& rt, const std::optional<fs::path>& root, bool auto_index_enabled) {
  // libgit2's first start reads the whole TLS certificate bundle (~15 ms);
  // begun here, it is over before the load's walk asks for the excludes
  // file, which would otherwise pay it with every folder waiting. Git reads
  // later in the session hold the library the same way.
  std::jthread git_start;
  if (root) git_start = std::jthread([] { git::ensure_libgit2(); });
  const LocalWork::Index index = LocalWork::Index::fresh();
  LocalWork work(rt, root, auto_index_enabled, index);
  if (auto started = work.start_sidecar(); !started) return started.error();

  auto server = mcp::new_mcp_server(project_name_of(root), index.state, root, work.token_stats());
  server.repo_root->on_rebind = work.root_follower();
  index.serve_in(server, rt);

  auto catalogue = server.tool_catalogue;
  // The version record writes its file durably, which on a slow disk took
  // longer than the restore; it is joined when the session ends.
  std::jthread version_record;
  mcp::StdioServer stdio(rt, std::move(server));
  // Starting threads took most of the time before the first answer, so they
  // start once it is on its way: the runtime's workers, the restore or cold
  // build, and the tool catalogue, built beside the first answers (the first
  // reader that gets there earlier builds it itself). None of it runs on
  // this thread, which reads the requests.
  stdio.set_deferred_start([&rt, &work, catalogue, &version_record] {
    rt.start_workers();
    work.start_index();
    rt.blocking().submit([catalogue] { (void)catalogue.get(); });
    version_record = std::jthread([] { install::record_running_version(); });
  });
  {
    // Ctrl+C and SIGTERM end the session in order, like the end of input
    // does: no more input is read and the answers in flight go out.
    runtime::ShutdownSignalWatcher signals([&stdio](int) {
      log::info(kTarget, "Ctrl+C received, shutting down");
      stdio.stop();
    });
    log::info(kTarget, "starting MCP server on stdio transport");
    stdio.run();
  }
  log::info(kTarget, "MCP server shut down cleanly");
  work.end();
  return {};
}

Result<void> run_mcp_server() {
  if (auto r = observability::init_observability(); !r) return r.error();
  auto auto_index = platform::get_env("TESSARIN_AUTO_INDEX");
  bool auto_index_enabled = !(auto_index && *auto_index == "false");
  std::optional<fs::path> root;
  if (auto_index_enabled) root = discovery::find_project_root();
  auto no_daemon = platform::get_env("TESSARIN_NO_DAEMON");
  bool daemon_allowed = !no_daemon || no_daemon->empty() || *no_daemon == "0";

  // The daemon is told the root as JSON text, which holds UTF-8 only: a
  // root named otherwise would reach it in its lossy form, another name
  // (another folder's, when one is named so), so such a project is served here.
  if (root && !text::is_valid_utf8(root->native())) {
    log::info(kTarget, "project folder name is not UTF-8; serving it locally");
    daemon_allowed = false;
  }

  // The runtime lives until the process ends: the entry exits without
  // waiting for background work that is still running. Its workers start
  // with the session's background work.
  if (!daemon_allowed || !root)
    return run_local_session(*new runtime::Runtime(0, runtime::WorkerStart::on_demand), root, auto_index_enabled);
  // A front that forwards every call runs on one worker: each further one
  // is another thread a reply can be handed to on its way, and those
  // handoffs were a third of the forwarding cost. Heavy local work (the
  // fallback build, and the local session the front becomes when no daemon
  // can be had) goes to the blocking pool.
  runtime::Runtime& rt = *new runtime::Runtime(1, runtime::WorkerStart::on_demand);
  // The daemon is found or started beside serving, and the project's open
  // after it, which waits for the daemon's load; without a daemon the
  // session becomes a local one there.
  return run_daemon_backed_session(rt, *root);
}

}  // namespace tessarin::main
