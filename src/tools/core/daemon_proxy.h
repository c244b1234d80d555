// The step every tool body of a daemon-backed session runs first: offer
// the call to the shared daemon, and only when that fails for good run the
// body here, on an index of the session's own.
//
//   if (auto answer = co_await proxy_call(server, "search_text", [&] { return params.dump(); })) co_return *answer;
//   ... local work ...
//
// The session's connection sits in a slot behind a FIFO read-write gate:
// each attempt holds the shared side, a reconnect the exclusive one, and a
// waiting reconnect holds back attempts that come after it. A first attempt
// has 10 s, the one retry after a reconnect 30 s. A failed attempt whose
// session the slot no longer holds (another task reconnected meanwhile)
// retries on the current one without reconnecting again.
//
// An edit sent without an idempotency key that went out whole and then got
// no answer is neither retried nor run here: the daemon may still apply it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "runtime/fair_rw_gate.h"
#include "tools/core/tool_context.h"

namespace tessarin::tools {

// Why a daemon call failed; `maybe_applied` when the request went out whole
// and its answer was lost (reset, end of stream, a body cut short).
struct DaemonCallFailure {
  std::string message;
  bool maybe_applied = false;
};

// How the slot reaches its daemon. call_tool runs under the gate's shared
// side, reconnect under its exclusive side; tests script one.
class DaemonToolCaller {
 public:
  virtual ~DaemonToolCaller() = default;
  // Posts `body` (compact JSON) as the tool `tool_name` to the current
  // session: the daemon's answer text, or why it failed. The proxy cancels
  // the awaitable when its deadline passes.
  virtual boost::asio::awaitable<Result<std::string, DaemonCallFailure>> call_tool(std::string tool_name,
                                                                                  std::string body) = 0;
  // Opens a new session and makes it current; the old one stays on failure.
  virtual boost::asio::awaitable<Result<void>> reconnect() = 0;
  // The id of the current session.
  virtual std::string session_id() const = 0;
  // The current session as the daemon instance that issued it and its id:
  // a restarted daemon hands out the old ids again, so the id alone cannot
  // tell whether another task reconnected meanwhile.
  virtual std::string session_identity() const { return session_id(); }
  // index_folder moved the session to the project at `root`: a reconnect
  // opens that one from now on.
  virtual void moved_to(const std::filesystem::path& root) { (void)root; }
};

struct DaemonSlot {
  explicit DaemonSlot(std::shared_ptr<DaemonToolCaller> c) : caller(std::move(c)) {}
  runtime::FairRwGate gate;
  std::shared_ptr<DaemonToolCaller> caller;
  // While the session's first open is on its way (the daemon loads the
  // project meanwhile; the opener holds the gate exclusively): calls that
  // read the index answer as loading, the others (health, index_folder …)
  // wait for the open.
  std::atomic<bool> opening{false};
  // Set (before the opener lets go of the gate) when no daemon could be
  // had: the session runs as a local one from then on, and calls run here.
  std::atomic<bool> local{false};
};

struct ProxyDeadlines {
  std::chrono::steady_clock::duration first = std::chrono::seconds(10);
  std::chrono::steady_clock::duration retry = std::chrono::seconds(30);
};

enum class ReplaySafety : std::uint8_t { safe, unsafe_edit };

// The daemon's answer, or none when the body is to run locally.
using ProxyOutcome = std::optional<std::string>;

// Forwards when the server holds a daemon slot. `body` gives the forwarded
// object as compact JSON; when it throws, the answer is "Daemon proxy
// serialization failed: {}". A local session gets none at once.
boost::asio::awaitable<ProxyOutcome> proxy_call(const ToolContext& server, std::string_view tool_name,
                                                const std::function<std::string()>& body,
                                                ReplaySafety safety = ReplaySafety::safe,
                                                ProxyDeadlines deadlines = {});

// The tools without parameters forward `{}`.
boost::asio::awaitable<ProxyOutcome> proxy_parameterless_tool_call(const ToolContext& server,
                                                                   std::string_view tool_name);

// The answer of an edit whose outcome on the daemon is unknown.
std::string daemon_outcome_unknown_message(std::string_view tool_name);

// Makes sure the session has an index of its own for the stored root: the
// watcher status cleared, then a full build on the blocking pool unless the
// index already holds files built for that root. One build at a time; a
// later caller waits for it. Never fails (its problems are logged).
boost::asio::awaitable<void> load_local_fallback_index(const ToolContext& server);

// Whether the server holds a daemon slot (a daemon-backed session).
bool holds_daemon_session(const ToolContext& server);

}  // namespace tessarin::tools
