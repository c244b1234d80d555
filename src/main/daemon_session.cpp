#include "main/daemon_session.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include "analytics/token_stats.h"
#include "daemon/client/connect.h"
#include "daemon/client/health_probe.h"
#include "daemon/client/tool_call.h"
#include "git/libgit2.h"
#include "install/runtime_files.h"
#include "install/sidecar_files.h"
#include "install/version.h"
#include "main/session.h"
#include "mcp/mcp_server.h"
#include "mcp/stdio_server.h"
#include "observability/log.h"
#include "platform/platform.h"
#include "runtime/shutdown_signals.h"
#include "tools/core/daemon_proxy.h"
#include "tools/core/project_id.h"

namespace tessarin::main {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using daemon::client::DaemonSession;

namespace {

constexpr const char* kTarget = "tessarin";

Result<void> write_discovery_files(const DaemonSession& session, bool with_pid) {
  const auto port = daemon::client::port_of_base_url(session.base_url);
  if (!port) return ok_result();
  if (auto w = install::write_sidecar_port_file(*port); !w) return w;
  if (with_pid) {
    if (auto w = install::write_sidecar_pid_file(platform::current_pid()); !w) return w;
  }
  return install::write_sidecar_session_file(session.session_id);
}

std::optional<std::string> project_of(const std::optional<fs::path>& root) {
  if (!root) return std::nullopt;
  std::error_code ec;
  const fs::path canonical = fs::canonical(*root, ec);
  return tools::project_id_for_root(ec ? *root : canonical);
}

// The session id the working folder's discovery files name, if any.
std::optional<std::string> named_session() {
  std::ifstream in(fs::path(".tessarin") / install::runtime_file_name("sidecar", "session"));
  std::string id;
  if (!(in >> id)) return std::nullopt;
  return id;
}

// Whether the working folder's discovery files are this session's: they
// name its id, or, with no session file, its pid. An earlier session that
// read ours half-written (port and pid, no id yet) gives them back at its
// end without the id; they are still ours to withdraw.
bool files_name_us(const std::optional<std::string>& written) {
  if (!written) return false;
  const std::optional<std::string> named = named_session();
  if (named) return named == written;
  return install::sidecar_pid_file_names_this_process(".tessarin");
}

// The discovery files of the working folder name this session only while
// it is on the project it was opened for: once index_folder moved it to
// another, a hook here would answer for that one, so they go (a hook then
// finds this folder's sessions through the daemon's listing), and they
// come back when the session returns. Files another session wrote over
// ours are left alone; the files ours were written over (another session
// of this folder started earlier) are given back when ours go, while that
// session still runs.
class DiscoveryFiles {
 public:
  explicit DiscoveryFiles(const DaemonSession& opened) : home_project_(project_of(opened.project_root)) {}

  // After the first open, a reconnect or a move.
  void follow(const DaemonSession& session) {
    std::lock_guard lock(mu_);
    if (project_of(session.project_root) == home_project_) {
      if (!written_ || named_session() != written_) before_ = install::read_local_sidecar_files();
      if (auto w = write_discovery_files(session, !written_); !w) {
        log::warn(kTarget, "failed to rewrite the sidecar discovery files after a reconnect",
                  {{"error", w.error().message()}});
        return;
      }
      written_ = session.session_id;
      return;
    }
    if (!written_) return;
    if (files_name_us(written_)) install::withdraw_local_sidecar_files(before_);
    written_.reset();
  }

  // At the end of serving: the files go unless the session had left them
  // or another session of this folder has written its own over them.
  void withdraw() {
    std::lock_guard lock(mu_);
    if (files_name_us(written_)) install::withdraw_local_sidecar_files(before_);
    written_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<std::string> home_project_;
  std::optional<std::string> written_;  // the session id last written
  install::SidecarFilesBefore before_;  // what the last write replaced
};

// The heartbeat on a strand of its own, so that its cancellation is
// signalled from the thread its coroutine runs on.
class Heartbeat {
 public:
  Heartbeat(runtime::Runtime& rt, std::shared_ptr<daemon::client::SessionCaller> caller,
            std::chrono::steady_clock::duration period)
      : strand_(asio::make_strand(rt.executor())), signal_(std::make_shared<asio::cancellation_signal>()) {
    auto current = [caller]() -> std::optional<DaemonSession> {
      DaemonSession now = caller->current();
      if (now.session_id.empty()) return std::nullopt;  // not open yet
      return now;
    };
    // The completion keeps the signal alive as long as the task may use its slot.
    asio::co_spawn(strand_, daemon::client::run_heartbeat_task(std::move(current), period),
                   asio::bind_cancellation_slot(signal_->slot(), [signal = signal_](std::exception_ptr) {}));
  }
  void abort() {
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

// The local session a default-mode session becomes when no daemon can be
// had, made on the runtime once that is known; what index_folder's moves
// tell its sidecar.
struct WithoutDaemon {
  std::mutex mu;
  std::unique_ptr<LocalWork> work;
  std::function<void(const std::optional<fs::path>&)> follower;
  // A local session whose sidecar cannot start ends with that error.
  std::optional<Error> failed;
  std::function<void()> stop_serving;  // while serving runs

  void follow(const std::optional<fs::path>& now) {
    std::lock_guard lock(mu);
    if (follower) follower(now);
  }
};

}  // namespace

Result<void> run_daemon_backed_session(runtime::Runtime& rt, const fs::path& root, DaemonBackedOptions options) {
  // Where no daemon runs, it is started first, beside the rest of this
  // start, so that its own start and its load of the project overlap it:
  // started by the look for a daemon, it came only after the runtime's
  // threads and a pool thread had started.
  using StartedAhead = std::optional<daemon::client::DaemonStartedAhead>;
  auto ahead = std::make_shared<std::future<StartedAhead>>(std::async(std::launch::async, [root]() -> StartedAhead {
    try {
      return daemon::client::start_daemon_ahead(root);
    } catch (...) {
      return std::nullopt;  // the look starts one as usual
    }
  }));
  // Until the daemon has opened the session: the root and the name the
  // daemon gives it, and no session (the first open is the caller's
  // reconnect, which takes the discovery files over once it succeeds).
  DaemonSession session;
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  session.project_root = ec ? root : canonical;
  session.project_name = tools::project_name_for_root(*session.project_root);
  auto discovery = std::make_shared<DiscoveryFiles>(session);
  auto on_reconnect = [discovery](const DaemonSession& fresh) {
    if (daemon::client::port_of_base_url(fresh.base_url)) discovery->follow(fresh);
  };
  auto caller = std::make_shared<daemon::client::SessionCaller>(rt.executor(), session, std::nullopt, on_reconnect);
  // Beats from the open on, so the first one reaches the daemon a period after it.
  struct Beating {
    std::mutex mu;
    std::optional<Heartbeat> heartbeat;
    bool ended = false;
  };
  auto beating = std::make_shared<Beating>();
  auto start_heartbeat = [&rt, caller, beating, period = options.heartbeat_period] {
    std::lock_guard lock(beating->mu);
    if (!beating->ended) beating->heartbeat.emplace(rt, caller, period);
  };

  // The server of either mode: the daemon's front, or, without a daemon, a
  // local session's server (its sidecar counts tokens with the tools).
  auto slot = std::make_shared<tools::DaemonSlot>(caller);
  const LocalWork::Index index = LocalWork::Index::fresh();
  auto server = mcp::new_mcp_server(session.project_name, index.state, session.project_root,
                                    analytics::new_token_stats());
  index.serve_in(server, rt);
  server.daemon_session = slot;
  auto without = std::make_shared<WithoutDaemon>();
  server.repo_root->on_rebind = [without](const std::optional<fs::path>& now) { without->follow(now); };
  auto catalogue = server.tool_catalogue;
  // initialize is answered at once: finding or starting the daemon and the
  // open (its load or restore of the project) run beside serving, holding
  // the gate so that calls forwarded meanwhile wait for them, and the index
  // reads as loading here.
  runtime::GateResult opening = rt.block_on(slot->gate.acquire_exclusive());
  slot->opening.store(true);
  index.state->full_build_started();
  // Without a daemon the session becomes a local one before the gate opens:
  // the calls that waited run here then.
  auto run_locally = [&rt, root, index, without, token_stats = server.token_stats] {
    rt.blocking().submit([] { git::ensure_libgit2(); });
    auto work = std::make_unique<LocalWork>(rt, root, true, index);
    auto started = work->start_sidecar(token_stats);
    std::lock_guard lock(without->mu);
    if (!started) {
      without->failed = started.error();
      if (without->stop_serving) without->stop_serving();
      return;
    }
    work->start_index();
    without->follower = work->root_follower();
    without->work = std::move(work);
  };
  auto open = [](std::shared_ptr<daemon::client::SessionCaller> caller, std::shared_ptr<tools::DaemonSlot> slot,
                 std::shared_ptr<SharedIndexState> local_state, std::shared_ptr<std::atomic<bool>> degraded,
                 std::function<void()> start_heartbeat, std::function<void()> run_locally, fs::path root,
                 runtime::BlockingPool* pool, runtime::GateGuard held,
                 std::shared_ptr<std::future<StartedAhead>> ahead) -> asio::awaitable<void> {
    // Off the front's one worker: the start blocks for a while (the start
    // lock, the daemon's fork and exec), and the first answers need it.
    auto found = std::make_shared<std::optional<Result<daemon::client::RecordedDaemon>>>();
    // A daemon started here loads the project while it starts.
    std::function<asio::awaitable<void>()> find = [found, root, ahead]() -> asio::awaitable<void> {
      daemon::client::ConnectOptions options;
      options.project_root = root;
      StartedAhead started = ahead->get();
      Result<daemon::client::RecordedDaemon> daemon =
          co_await daemon::client::find_or_start_daemon(options, std::move(started));
      found->emplace(std::move(daemon));
    };
    co_await runtime::run_on_pool_loop(*pool, std::move(find));
    if (!**found) {
      const std::string why = (*found)->error().message();
      log::warn(kTarget,
                fmt::format("daemon-backed startup failed, falling back to local mode: {}", why),
                {{"root", root.string()}});
      run_locally();
      slot->local.store(true);
      log::info(kTarget, "starting MCP server on stdio transport");
    } else {
      Result<void> opened = co_await caller->open((*found)->value());
      if (opened.ok()) {
        start_heartbeat();
        const DaemonSession now = caller->current();
        // From here on the calls go to the daemon.
        log::info(kTarget, "starting daemon-backed MCP server on stdio transport",
                  {{"project_id", now.project_id}, {"session_id", now.session_id}});
      } else {
        // Calls then run here, on an index of the session's own.
        log::warn(kTarget, fmt::format("daemon session open failed, serving locally: {}", opened.error().message()));
        if (degraded) degraded->store(true);
      }
    }
    slot->opening.store(false);
    local_state->full_build_ended();
    held.release();
  };
  asio::co_spawn(rt.executor(),
                 open(caller, slot, index.state, server.daemon_degraded, start_heartbeat, run_locally, root,
                      &rt.blocking(), std::move(opening.guard), ahead),
                 asio::detached);
  log::info(kTarget, "serving on stdio while the daemon opens the project", {{"project_name", session.project_name}});
  {
    // Off the thread that reads the requests: the record writes its file
    // durably. Joined when serving ends.
    std::jthread version_record;
    mcp::StdioServer stdio(rt, std::move(server));
    stdio.set_deferred_start([&rt, catalogue, &version_record] {
      rt.blocking().submit([catalogue] { (void)catalogue.get(); });
      version_record = std::jthread([] { install::record_running_version(); });
    });
    runtime::ShutdownSignalWatcher signals([&stdio](int) {
      log::info(kTarget, "Ctrl+C received, shutting down");
      stdio.stop();
    });
    {
      std::lock_guard lock(without->mu);
      without->stop_serving = [&stdio] { stdio.stop(); };
      if (without->failed) stdio.stop();
    }
    stdio.run();
    std::lock_guard lock(without->mu);
    without->stop_serving = nullptr;
  }
  {
    std::lock_guard lock(beating->mu);
    beating->ended = true;
    if (beating->heartbeat) beating->heartbeat->abort();
  }
  auto close = [caller, slot]() -> asio::awaitable<bool> {
    // An open still on its way is waited for, so that its session is closed too.
    auto settled = co_await slot->gate.acquire_exclusive(std::chrono::seconds(10));
    if (slot->local.load()) co_return false;
    const DaemonSession now = caller->current();
    if (now.session_id.empty()) co_return false;
    // A daemon that takes connections but no longer answers (stopped, hung)
    // holds the exit no longer than a call's first attempt; then the
    // session ends as when the daemon is gone.
    auto closed = co_await runtime::with_timeout(daemon::client::close_daemon_session(now),
                                                 tools::ProxyDeadlines{}.first);
    co_return closed && closed->ok();
  };
  (void)rt.block_on(close());
  if (slot->local.load()) {
    std::unique_ptr<LocalWork> work;
    {
      std::lock_guard lock(without->mu);
      if (without->failed) return *without->failed;
      work = std::move(without->work);
    }
    log::info(kTarget, "MCP server shut down cleanly");
    if (work) work->end();
    return {};
  }
  discovery->withdraw();
  log::info(kTarget, "daemon-backed MCP server shut down cleanly");
  return {};
}

}  // namespace tessarin::main
