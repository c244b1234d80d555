/*
 * Offers a tool call to the shared daemon and decides whether the daemon's answer, a fixed text or
 * a local run ends it. A call gets one attempt, then at most one reconnect and one retry; an empty
 * outcome tells the tool body to run here. Concurrent calls share the slot's gate and flags. The
 * server's degraded flag carries a lost daemon over to later calls, which then fall back after a
 * single failed attempt.
 */
#include "tools/core/daemon_proxy.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "live_index/build/load.h"
#include "live_index/relations/git_temporal.h"
#include "live_index/version/shared_index.h"
#include "observability/log.h"
#include "runtime/runtime.h"
#include "tools/core/index_state.h"
#include "tools/core/index_switch.h"
#include "tools/core/tool_catalogue.h"
#include "watcher/status.h"

namespace tessarin::tools {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tessarin::protocol::daemon_proxy";

// The daemon's text, a failure, or none at the deadline.
using Attempt = std::optional<Result<std::string, DaemonCallFailure>>;

// `outcome` is empty for a timeout and for a local slot alike, so `local` has to be looked at
// first.
struct AttemptRun {
  Attempt outcome;
  std::string session_id;  // the session the attempt went to (session_identity)
  bool local = false;      // no daemon: the session had become a local one
};

// One attempt under the gate's shared side, which is held until `after`
// (the fallback build after a failed retry) has run too.
asio::awaitable<AttemptRun> attempt(DaemonSlot& slot, std::string_view tool_name, const std::string& body,
                                    std::chrono::steady_clock::duration deadline) {
  auto shared = co_await slot.gate.acquire_shared();
  AttemptRun run;
  // Read only once the gate is held: a call that queued behind the opener then sees what the
  // opener decided.
  if (slot.local.load()) {
    run.local = true;
    co_return run;
  }
  // Taken under the same hold as the call, so no reconnect can come between them and the identity
  // names the session really used.
  run.session_id = slot.caller->session_identity();
  std::string tool(tool_name);
  run.outcome = co_await runtime::with_timeout(slot.caller->call_tool(std::move(tool), body), deadline);
  co_return run;
}

// The flag is optional. Without one, each call counts as not degraded and takes the full path with
// reconnect and retry.
void set_degraded(const ToolContext& server, bool value) {
  if (server.daemon_degraded) server.daemon_degraded->store(value);
}

// A timeout counts as unknown however far the request got. A reported failure does so only with
// maybe_applied; without it, even an unsafe edit may be sent again.
bool is_unknown(const Attempt& a) { return !a || (!a->ok() && a->error().maybe_applied); }

}  // namespace

std::string daemon_outcome_unknown_message(std::string_view tool_name) {
  return fmt::format(
      "Daemon proxy outcome unknown: `{}` was sent to the daemon and no answer came; it may still be applied. "
      "Check the file before retrying.",
      tool_name);
}

bool holds_daemon_session(const ToolContext& server) {
  return server.daemon_session != nullptr && !server.daemon_session->local.load();
}

asio::awaitable<ProxyOutcome> proxy_call(const ToolContext& server, std::string_view tool_name,
                                         const std::function<std::string()>& make_body, ReplaySafety safety,
                                         ProxyDeadlines deadlines) {
  // The coroutine's own reference keeps the slot alive across its suspensions.
  const std::shared_ptr<DaemonSlot> slot = server.daemon_session;
  if (!slot || slot->local.load()) co_return std::nullopt;
  if (slot->opening.load()) {
    // As a local session answers while its index loads.
    if (tool_reads_index(tool_name)) co_return index_loading_message();
  }
  // Read before the attempt, so a change made by another call meanwhile does not alter the path
  // this one takes.
  const bool was_degraded = server.daemon_degraded && server.daemon_degraded->load();
  std::string body;
  // The body is built once, and the retry sends the same text. If building it throws, the message
  // is the whole answer and the tool does not run locally either.
  try {
    body = make_body();
  } catch (const std::exception& e) {
    co_return fmt::format("Daemon proxy serialization failed: {}", e.what());
  }
  const std::string tool(tool_name);

  AttemptRun first = co_await attempt(*slot, tool, body, deadlines.first);
  if (first.local) co_return std::nullopt;
  if (first.outcome && first.outcome->ok()) {
    set_degraded(server, false);
    co_return std::move(first.outcome->value());
  }
  if (first.outcome) {
    log::warn(kTarget, fmt::format("daemon proxy call failed, attempting reconnect: {}", first.outcome->error().message),
              {{"tool", tool}});
  } else {
    log::warn(kTarget, "daemon proxy call timed out after 10s, attempting reconnect", {{"tool", tool}});
  }
  // Must stay ahead of the degraded shortcut and the reconnect, since both lead to the edit being
  // run a second time.
  if (safety == ReplaySafety::unsafe_edit && is_unknown(first.outcome)) co_return daemon_outcome_unknown_message(tool);
  // While degraded, the single attempt serves as a probe: its success clears the flag above, its
  // failure goes straight to local work without the cost of a reconnect and a longer retry.
  if (was_degraded) {
    log::warn(kTarget, "daemon proxy probe failed while degraded, falling back to local execution", {{"tool", tool}});
    co_await load_local_fallback_index(server);
    co_return std::nullopt;
  }
  {
    // Waits until running attempts have let go, so the session is not replaced under them. The
    // block ends this hold before the shared side is taken below; otherwise the call would wait
    // for itself.
    auto exclusive = co_await slot->gate.acquire_exclusive();
    // Another task replaced the session this attempt used: retry on its one.
    if (slot->caller->session_identity() == first.session_id) {
      Result<void> reconnected = co_await slot->caller->reconnect();
      if (!reconnected.ok()) {
        log::warn(kTarget, fmt::format("daemon reconnect failed, falling back to local execution: {}",
                                       reconnected.error().message()));
        set_degraded(server, true);
        // Runs with the exclusive side still held, so calls queued at the gate wait for this build
        // too.
        co_await load_local_fallback_index(server);
        co_return std::nullopt;
      }
      log::info(kTarget, "daemon reconnected successfully");
    }
  }
  // Held to the end of the function, so a reconnect by another task also waits for the fallback
  // build below.
  auto shared = co_await slot->gate.acquire_shared();
  Attempt second = co_await runtime::with_timeout(slot->caller->call_tool(tool, body), deadlines.retry);
  if (second && second->ok()) {
    set_degraded(server, false);
    co_return std::move(second->value());
  }
  if (second) {
    log::warn(kTarget,
              fmt::format("daemon proxy call failed after reconnect, falling back to local: {}", second->error().message),
              {{"tool", tool}});
  } else {
    log::warn(kTarget, "daemon proxy call timed out after reconnect, falling back to local", {{"tool", tool}});
  }
  // The retry can lose its answer just as the first attempt can, so an edit is checked again
  // before it may run locally. The degraded flag is left alone on this way out.
  if (safety == ReplaySafety::unsafe_edit && is_unknown(second)) co_return daemon_outcome_unknown_message(tool);
  set_degraded(server, true);
  co_await load_local_fallback_index(server);
  co_return std::nullopt;
}

// proxy_call takes the function by reference, so it lives in this frame until the call is over.
// Safety stays at its default, which allows a retry and a local run after a timeout.
asio::awaitable<ProxyOutcome> proxy_parameterless_tool_call(const ToolContext& server, std::string_view tool_name) {
  const std::function<std::string()> empty = [] { return std::string("{}"); };
  co_return co_await proxy_call(server, tool_name, empty);
}

namespace {

// Whether the index must be built for `root`: it counts no files, records
// no root, or was built for another one.
bool needs_build(const live_index::IndexStatusView& view, const fs::path& root) {
  if (view.file_count == 0 || !view.root) return true;
  std::error_code ec;
  // A root spelled through a symlink is resolved first, so that it can equal a recorded root in
  // canonical form. If that fails, the stored spelling is compared.
  fs::path canonical = fs::canonical(root, ec);
  if (ec) canonical = root;
  return canonical != *view.root;
}

}  // namespace

asio::awaitable<void> load_local_fallback_index(const ToolContext& server) {
  if (server.watcher_status) server.watcher_status->reset();
  const std::shared_ptr<live_index::SharedIndex> shared = server.shared_index;
  if (!shared) co_return;
  // Taken before the index view is loaded. A caller that waited here then sees what the earlier
  // build published and returns without building again.
  std::optional<IndexSwitchLock::Guard> one_build;
  if (server.index_switch) one_build.emplace(co_await server.index_switch->acquire());
  const std::optional<fs::path> root = current_repo_root(server);
  std::shared_ptr<const live_index::IndexStatusView> view = live_index::load_index_status_view(*shared);
  if (!root) {
    // With files in the index but no root to compare, the index is used as it stands and nothing
    // is logged.
    if (view->file_count == 0) log::warn(kTarget, "daemon unreachable and no repo root available for local fallback");
    co_return;
  }
  if (!needs_build(*view, *root)) co_return;
  log::info(kTarget, "daemon unreachable \xE2\x80\x94 loading local index as fallback", {{"root", root->string()}});
  // Owns its copies of the index pointer and the root, as it may run on a pool thread. Exceptions
  // become an Error, so a throwing build still reaches full_build_ended below.
  auto job = [shared, root = *root]() -> Result<void> {
    try {
      return live_index::build_reload_data(*shared, root);
    } catch (...) {
      return Error(exception_message(std::current_exception(), "unknown error"));
    }
  };
  if (server.index) server.index->full_build_started();
  Result<void> built = ok_result();
  if (server.blocking != nullptr) {
    built = co_await runtime::spawn_blocking(*server.blocking, std::move(job));
  } else {
    built = job();
  }
  if (server.index) server.index->full_build_ended();
  if (!built.ok()) {
    log::error(kTarget, fmt::format("failed to load local fallback index: {}", built.error().message()));
    co_return;
  }
  // The earlier view predates the build, so the counts need a fresh one.
  view = live_index::load_index_status_view(*shared);
  log::info(kTarget, "local fallback index loaded", {{"files", view->file_count}, {"symbols", view->total_symbols}});
  // Reached only after a successful build, with the project generation read at this point.
  live_index::start_git_temporal_computation(shared, *root, shared->project_generation.load());
}

}  // namespace tessarin::tools
