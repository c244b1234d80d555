/*
 * Gets a client a session with the per-user daemon over loopback HTTP, starting the daemon if need
 * be. connect_or_spawn_session runs resolve_daemon, then open_daemon_session on the port it
 * yields. resolve_daemon looks for a recorded daemon, takes the start lock, looks again, deals
 * with an incompatible one and spawns its own, holding the lock until the wait for readiness ends.
 * start_daemon_ahead does the locked spawn early, and its lock and pid go on through
 * find_or_start_daemon. Separate processes coordinate through the runtime files and the lock, so
 * files are removed only after a check on the port or the process.
 */
#include "daemon/client/connect.h"

#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/this_coro.hpp>

#include "common/text.h"
#include "daemon/client/recorded.h"
#include "daemon/client/stop.h"
#include "daemon/server.h"
#include "install/daemon_files.h"
#include "install/version.h"
#include "observability/log.h"
#include "platform/platform.h"
#include "platform/tcp_connect.h"

namespace tessarin::daemon::client {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tessarin::daemon::client";

// A one-argument form of probe_daemon_health, which also takes limits, so that it can be passed on
// as a HealthProbe.
asio::awaitable<std::optional<DaemonHealth>> probe(std::uint16_t port) { co_return co_await probe_daemon_health(port); }

// A daemon this executable may use, starting one when needed (or awaiting
// the one started ahead), all by `deadline`.
asio::awaitable<Result<RecordedDaemon>> resolve_daemon(const BuildIdentity& identity, const ConnectOptions& options,
                                                       std::optional<DaemonStartedAhead> ahead = std::nullopt) {
  // One point in time is handed to the lookups, the stop and the wait, so they draw on the same
  // limit instead of each getting a fresh one.
  const auto deadline = std::chrono::steady_clock::now() + options.discovery_limit;
  if (ahead) {
    // The daemon is already spawned, so only the wait is left. The lock stays held until it ends,
    // so that another process arriving meanwhile waits for this daemon and does not spawn a
    // second.
    StartLock lock = std::move(ahead->lock);
    auto ready = co_await wait_for_daemon_ready(identity, options.ready, deadline, ahead->pid);
    lock.release();
    co_return ready;
  }
  // A folder refused (another's, or writable by others) is named as it is.
  std::error_code ec;
  // Only a folder that exists is judged here; an error from is_directory is read as no folder.
  if (auto home = install::tessarin_home_dir(); home && fs::is_directory(*home, ec)) {
    if (auto unsafe = install::unsafe_home_reason(*home)) co_return Error(std::move(*unsafe));
  }
  auto recorded = co_await read_recorded_daemon(identity, deadline);
  if (!recorded) co_return recorded.error();
  if (*recorded) {
    log::debug(kTarget, fmt::format("daemon already running on port {}", (*recorded)->port));
    co_return **recorded;
  }
  auto taken = acquire_daemon_start_lock();
  if (!taken) co_return taken.error();
  if (std::holds_alternative<HeldByAnother>(*taken)) {
    log::info(kTarget, "start lock held by another process, waiting for daemon");
    co_return co_await wait_for_daemon_ready(identity, options.ready, deadline);
  }
  // Owned from here: the guard deletes the file however this frame ends.
  StartLock lock = std::get<StartLock>(std::move(*taken));
  // Another process may have started its daemon and let go of the lock between the first look and
  // the taking of it, so the record is read again before anything is stopped or spawned.
  auto again = co_await read_recorded_daemon(identity, deadline);
  if (!again) co_return again.error();
  if (*again) {
    log::debug(kTarget, fmt::format("daemon became ready while acquiring lock, port {}", (*again)->port));
    co_return **again;
  }
  log::info(kTarget, "acquired start lock, spawning new daemon");
  // Run under the lock and before the spawn. An error, as for a newer daemon or a live one that
  // does not answer, ends the attempt, so no second daemon is started beside it.
  if (auto stopped = co_await stop_incompatible_recorded_daemon(identity, deadline); !stopped)
    co_return stopped.error();
  // The stop may have used up the time, and a daemon spawned now would have nobody waiting for it.
  if (std::chrono::steady_clock::now() >= deadline)
    co_return Error("timed out waiting for tessarin daemon to become ready");
  auto spawned = spawn_detached_daemon(options.project_root);
  if (!spawned) co_return spawned.error();
  auto ready = co_await wait_for_daemon_ready(identity, options.ready, deadline, *spawned);
  lock.release();
  co_return ready;
}

// The recorded pid when it names a live daemon process of this executable's
// name ("{exe} daemon").
std::optional<std::uint32_t> live_recorded_daemon(const BuildIdentity& identity) {
  auto pid = install::read_daemon_pid_file();
  if (!pid.ok() || !is_process_running(*pid.value)) return std::nullopt;
  // A pid can be reused by an unrelated process once the daemon is gone, so being alive is not
  // enough.
  if (!process_runs_daemon_of(*pid.value, identity.executable_path)) return std::nullopt;
  return *pid.value;
}

// Whether the loopback port refuses connections: nothing listens there. A
// daemon that is alive but slow still holds its listener, so its port takes
// connections (or lets them wait), and never refuses them.
bool nothing_listens_on(std::uint16_t port) {
  const auto address = platform::literal_socket_address("127.0.0.1", port);
  // When the test cannot be made the answer is false, as it is when the connect times out: only a
  // plain refusal counts as proof, and the caller then falls back on the pid.
  if (!address) return false;
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  return platform::connect_before(fd.get(), address->get(), address->length, deadline) == ECONNREFUSED;
}

// Removes the runtime files unless a live daemon of ours still owns them.
// A recorded port that nothing listens on owns nothing, whatever now runs
// under the recorded pid (a daemon of another folder or user reusing it).
Result<void> remove_files_of_dead_daemon(const BuildIdentity& identity, std::uint16_t port) {
  if (port != 0 && nothing_listens_on(port)) {
    install::remove_daemon_runtime_files();
    return ok_result();
  }
  // Reached with port 0, meaning that the port file could not be parsed, or when the port did not
  // refuse. A live daemon then keeps its files and the caller gets an error.
  if (auto pid = live_recorded_daemon(identity)) {
    const std::string where = port != 0 ? fmt::format("did not answer on port {}", port) : "has no readable port file";
    return Error(fmt::format("the recorded tessarin daemon (pid {}) is running but {}; its runtime files are kept",
                             *pid, where));
  }
  install::remove_daemon_runtime_files();
  return ok_result();
}

}  // namespace

asio::awaitable<Result<void>> stop_incompatible_recorded_daemon(const BuildIdentity& identity,
                                                                std::chrono::steady_clock::time_point deadline) {
  auto port = install::read_daemon_port_file();
  if (!port.ok()) {
    // No port file means that no daemon is recorded, so there is nothing to stop. Corrupt content
    // leads to a cleanup, while other read errors are returned with the files left alone.
    if (port.error.kind == install::IoErrorKind::NotFound) co_return ok_result();
    if (port.error.kind == install::IoErrorKind::InvalidData) {
      log::warn(kTarget, fmt::format("removing corrupt tessarin daemon port file: {}", port.error.message));
      co_return remove_files_of_dead_daemon(identity, 0);
    }
    co_return Error::wrap("reading daemon port file", Error(port.error.message));
  }
  auto health = co_await probe_daemon_health(*port.value, limits_before(deadline));
  // Silence may come from a dead daemon or a slow one, so the files go only if
  // remove_files_of_dead_daemon finds no live owner.
  if (!health) co_return remove_files_of_dead_daemon(identity, *port.value);
  if (daemon_is_compatible(*health, identity)) co_return ok_result();
  // Two installs would otherwise take the daemon from each other on every
  // start: the older one leaves a newer daemon in place.
  if (install::version_is_newer(health->daemon_version, identity.daemon_version)) {
    log::warn(kTarget, "not replacing a newer tessarin daemon of another install",
              {{"daemon_version", health->daemon_version},
               {"daemon_executable", health->executable_path},
               {"version", identity.daemon_version},
               {"executable", identity.executable_path}});
    // An error rather than success, because resolve_daemon would go on to spawn after a success.
    co_return Error(fmt::format("a newer tessarin daemon ({} from {}) serves this user; not replacing it",
                                health->daemon_version, health->executable_path));
  }
  auto pid = install::read_daemon_pid_file();
  // A daemon answered: its files stay until the daemon started next takes
  // them over.
  if (!pid.ok()) co_return ok_result();
  const std::uint32_t recorded_pid = *pid.value;
  // The signal is sent only if the health answer, this executable's path and the recorded pid pass
  // this check together; the branches below merely log which part failed. A failed termination is
  // logged too and does not end the function.
  if (recorded_daemon_matches(*health, identity.executable_path, recorded_pid)) {
    if (auto ended = terminate_daemon_process(recorded_pid); !ended) {
      log::warn(kTarget,
                fmt::format("failed to terminate incompatible tessarin daemon automatically: {}", ended.error().message()),
                {{"pid", recorded_pid}});
    }
    const HealthProbe asks = &probe;
    co_await wait_for_daemon_health_gone(*port.value, asks);
    // If the process outlived the wait, its files stay.
    if (!is_process_running(recorded_pid)) install::remove_daemon_runtime_files();
  } else if (health->pid && *health->pid == recorded_pid) {
    log::warn(kTarget,
              "not terminating incompatible tessarin daemon because pid ownership/executable safety checks failed",
              {{"recorded_pid", recorded_pid},
               {"daemon_pid", *health->pid},
               {"recorded_executable", health->executable_path},
               {"expected_executable", identity.executable_path}});
  } else if (health->pid) {
    log::warn(kTarget, "not terminating incompatible tessarin daemon because the pid file does not match health",
              {{"recorded_pid", recorded_pid}, {"daemon_pid", *health->pid}});
  } else {
    log::warn(kTarget, "not terminating incompatible tessarin daemon because health did not report a pid",
              {{"recorded_pid", recorded_pid}});
  }
  // Also reached when the old daemon was left running, so success here does not mean that it has
  // stopped.
  co_return ok_result();
}

std::string open_project_request_body(const fs::path& project_root, const std::string& client_name,
                                      std::optional<std::uint32_t> pid) {
  nlohmann::ordered_json body;
  body["project_root"] = text::decode_utf8_lossy(project_root.string());
  body["client_name"] = client_name;
  body["pid"] = pid ? nlohmann::ordered_json(*pid) : nlohmann::ordered_json(nullptr);
  // The replace handler matters for client_name, which is not decoded above: by default dump
  // throws on invalid UTF-8.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<Result<DaemonSession>> open_daemon_session(std::uint16_t port, const fs::path& project_root,
                                                           std::string client_name, std::optional<std::uint32_t> pid) {
  auto ex = co_await asio::this_coro::executor;
  const std::string base_url = fmt::format("http://127.0.0.1:{}", port);
  auto client = http::Client::create(ex, kDaemonClientSettings);
  const std::optional<std::string> token = install::read_daemon_auth_token();
  http::ClientRequest request;
  request.method = http::Method::post;
  request.url = base_url + "/v1/sessions/open";
  request.content_type = "application/json";
  request.body = open_project_request_body(project_root, client_name, pid);
  // request is moved from here, so only authorised may be used afterwards. The token is optional
  // and may be absent.
  http::ClientRequest authorised = apply_daemon_auth(std::move(request), token);
  auto answer = co_await client->send(std::move(authorised));
  if (!answer) {
    // The stage at which the exchange failed picks the context put before the message; a stage
    // other than send or status is reported as a body error.
    const auto& e = answer.error();
    const char* context = e.stage == http::ClientError::Stage::send     ? "opening daemon session"
                          : e.stage == http::ClientError::Stage::status ? "daemon session open status"
                                                                        : "daemon session open body";
    co_return Error::wrap(context, Error(e.message));
  }
  auto opened = decode_open_project_response(answer->body);
  if (!opened) co_return Error::wrap("daemon session open body", opened.error());
  // The record shares the connection the open used.
  DaemonSession session;
  session.base_url = base_url;
  session.project_id = std::move(opened->project_id);
  session.session_id = std::move(opened->session_id);
  session.project_name = std::move(opened->project_name);
  session.auth_token = token;
  session.project_root = project_root;
  session.client = std::move(client);
  // The daemon's pid is not known here; connect_or_spawn_session fills it in.
  co_return session;
}

std::optional<DaemonStartedAhead> start_daemon_ahead(const fs::path& project_root) {
  // A recorded daemon, or a port file that cannot be read, is the look's
  // to judge (asked, stopped, or cleared away).
  const auto recorded = [] {
    auto port = install::read_daemon_port_file();
    return port.ok() || port.error.kind != install::IoErrorKind::NotFound;
  };
  if (recorded()) return std::nullopt;
  // The per-user folder is checked as it is resolved: an unsafe one is refused.
  auto taken = acquire_daemon_start_lock();
  // Failures in this function give nullopt without a reason. A later resolve_daemon without a head
  // start goes through the same steps and reports the error itself.
  if (!taken || std::holds_alternative<HeldByAnother>(*taken)) return std::nullopt;
  StartLock lock = std::get<StartLock>(std::move(*taken));
  if (recorded()) return std::nullopt;  // a daemon started while the lock was taken
  log::info(kTarget, "acquired start lock, spawning new daemon");
  auto spawned = spawn_detached_daemon(project_root);
  if (!spawned) return std::nullopt;
  // The lock moves out with the pid and stays held until resolve_daemon has finished waiting, or
  // until the result is destroyed.
  return DaemonStartedAhead{std::move(lock), *spawned};
}

asio::awaitable<Result<RecordedDaemon>> find_or_start_daemon(ConnectOptions options,
                                                            std::optional<DaemonStartedAhead> ahead) {
  // resolve_daemon takes the identity and options by reference. The temporary identity lives until
  // the awaited expression is complete, and options is a by-value parameter kept in this
  // coroutine's frame.
  co_return co_await resolve_daemon(current_build_identity(), options, std::move(ahead));
}

// project_root is held by reference across the awaits, so the caller must keep it alive until the
// coroutine finishes.
asio::awaitable<Result<DaemonSession>> connect_or_spawn_session(const fs::path& project_root, std::string client_name,
                                                                std::optional<std::uint32_t> pid,
                                                                ConnectOptions options) {
  const BuildIdentity identity = current_build_identity();
  // A root already set in the options wins for the spawn, while the session is opened for
  // project_root in either case.
  if (!options.project_root) options.project_root = project_root;
  auto found = co_await resolve_daemon(identity, options);
  if (!found) co_return found.error();
  auto session = co_await open_daemon_session(found->port, project_root, std::move(client_name), pid);
  if (session) session->daemon_pid = found->pid;
  co_return session;
}

}  // namespace tessarin::daemon::client
