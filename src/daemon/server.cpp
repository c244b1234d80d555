#include "daemon/server.h"

// g++ 12 pairs the coroutine frames here with the wrong delete once it
// inlines them; asio allocates and frees them with its own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "common/text.h"
#include "daemon/client/start_lock.h"
#include "daemon/open_session.h"
#include "daemon/routes.h"
#include "daemon/session_endpoints.h"
#include "daemon/takeover.h"
#include "http/server.h"
#include "install/daemon_files.h"
#include "install/version.h"
#include "observability/log.h"
#include "observability/observability.h"
#include "platform/platform.h"
#include "runtime/runtime.h"

namespace tessarin::daemon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "tessarin::daemon::server";
constexpr const char* kBindEnv = "TESSARIN_DAEMON_BIND";
constexpr const char* kAllowEnv = "TESSARIN_DAEMON_ALLOW_NON_LOOPBACK";
constexpr auto kShutdownBound = std::chrono::seconds(5);
constexpr int kBacklog = 128;
// A project loaded for the session that started the daemon and not taken
// by it by then (it ended, or found another daemon) is let go.
constexpr std::chrono::milliseconds kKeepUnopened = std::chrono::minutes(1);

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The address of a literal bind text (a v6 one in brackets), if it is one.
std::optional<tcp::endpoint> literal_endpoint(const std::string& host) {
  std::string literal = host;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(literal, ec);
  const bool bracketed = host.front() == '[';
  if (!ec && (addr.is_v6() == bracketed || (!bracketed && addr.is_v4()))) return tcp::endpoint{addr, 0};
  return std::nullopt;
}

// The addresses to try for the bind text: a literal directly, a name
// through the resolver (on the blocking pool).
Result<std::vector<tcp::endpoint>> lookup(const std::string& host) {
  if (auto ep = literal_endpoint(host)) return std::vector<tcp::endpoint>{*ep};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), "0", &hints, &res);
  if (rc != 0) return Error(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
  std::vector<tcp::endpoint> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET || p->ai_family == AF_INET6) {
      tcp::endpoint ep;
      std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
      ep.resize(p->ai_addrlen);
      ep.port(0);
      out.push_back(ep);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

// The listener is made on `ex`, where its connections are served.
asio::awaitable<Result<tcp::acceptor>> bind_listener(const std::string& host, asio::any_io_executor ex) {
  auto* rt = runtime::current();
  std::optional<Result<std::vector<tcp::endpoint>>> found;
  // A literal needs no resolver, so start-up skips the hop to the pool.
  if (rt && !literal_endpoint(host)) {
    auto job = [host] { return lookup(host); };
    found.emplace(co_await runtime::spawn_blocking(rt->blocking(), std::move(job)));
  } else {
    found.emplace(lookup(host));
  }
  auto& endpoints = *found;
  if (!endpoints) co_return endpoints.error();
  if (endpoints->empty()) co_return Error("could not resolve to any address");
  Error last("could not resolve to any address");
  for (const auto& ep : *endpoints) {
    auto listener = http::open_listener(ex, ep, kBacklog, false);
    if (listener) co_return std::move(*listener);
    last = listener.error();
  }
  co_return last;
}

asio::awaitable<void> daemon_server_task(std::shared_ptr<http::Server> server, std::uint16_t port, std::uint32_t pid) {
  try {
    co_await server->serve();
  } catch (const std::exception& e) {
    log::error(kTarget, fmt::format("daemon server error: {}", e.what()));
  }
  // Only while the files still name this daemon: a newer daemon that
  // started beside this one keeps its own.
  install::remove_daemon_runtime_files_if_owned(port, pid);
}

}  // namespace

SharedDaemonState new_daemon_state(BuildIdentity identity, std::string token) {
  auto state = std::make_shared<DaemonState>();
  state->identity = std::move(identity);
  state->auth_token = std::move(token);
  return state;
}

bool is_loopback_host(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (ascii_lower(host) == "localhost") return true;
  const std::string h(host);
  if (h.find('\0') != std::string::npos) return false;
  unsigned char v4[4];
  if (::inet_pton(AF_INET, h.c_str(), v4) == 1) return v4[0] == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool clients_reach_bind_host(std::string_view host, bool dual_stack) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (ascii_lower(host) == "localhost") return true;
  const std::string h(host);
  if (h.find('\0') != std::string::npos) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1)
    return v4.s_addr == htonl(INADDR_LOOPBACK) || v4.s_addr == htonl(INADDR_ANY);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return dual_stack && IN6_IS_ADDR_UNSPECIFIED(&v6);
  return false;
}

namespace {

// An IPv6 wildcard takes IPv4 connections too unless the system says not.
bool ipv6_wildcard_is_dual_stack() {
  auto flag = platform::read_file("/proc/sys/net/ipv6/bindv6only");
  return flag && text::trim(*flag) == "0";
}

// The host to bind once it is allowed: refused when no client would reach it.
Result<std::string> reachable(std::string host) {
  if (!clients_reach_bind_host(host, ipv6_wildcard_is_dual_stack()))
    return Error(fmt::format("refusing daemon bind '{}': clients connect to 127.0.0.1 only; bind 127.0.0.1 (the "
                             "default) or, with {}=1, 0.0.0.0",
                             host, kAllowEnv));
  // A name may resolve to ::1 first; clients dial the IPv4 address.
  if (ascii_lower(host) == "localhost") return std::string("127.0.0.1");
  return host;
}

}  // namespace

Result<std::string> resolve_bind_host() {
  const auto raw = platform::get_env(kBindEnv);
  const std::string host = raw ? std::string(text::trim(*raw)) : std::string("127.0.0.1");
  if (host.empty()) return Error(fmt::format("{} must not be empty", kBindEnv));
  if (is_loopback_host(host)) return reachable(host);
  const auto allow = platform::get_env(kAllowEnv);
  if (allow) {
    const std::string word = ascii_lower(text::trim(*allow));
    if (word == "1" || word == "on" || word == "yes" || word == "true") {
      auto usable = reachable(host);
      if (!usable) return usable;
      log::warn(kTarget, "daemon binding to a non-loopback interface after explicit operator opt-in",
                {{"bind_host", host}, {"allow_env", kAllowEnv}});
      return usable;
    }
  }
  return Error(fmt::format("refusing non-loopback daemon bind '{}'; set {}=1 to allow it explicitly", host, kAllowEnv));
}

Result<std::string> resolve_daemon_auth_token() {
  if (auto t = install::auth_token_from_env()) return *t;
  return platform::random_hex(32);
}

BuildIdentity current_build_identity() {
  BuildIdentity id;
  id.daemon_version = std::string(install::kVersion);
  auto exe = install::current_exe_path();
  id.executable_path = exe ? *exe : "unknown";
  for (char& c : id.executable_path)
    if (c == '\\') c = '/';
  return id;
}

asio::awaitable<Result<void>> run_daemon() {
  if (auto r = observability::init_observability(); !r) co_return r.error();
  auto ex = co_await asio::this_coro::executor;
  const BuildIdentity identity = current_build_identity();

  auto host = resolve_bind_host();
  if (!host) co_return host.error();
  // From here a signal is queued for the wait below, never the default
  // action: a client may stop the daemon the moment its files appear.
  asio::signal_set signals(ex, SIGINT, SIGTERM);

  install::remove_daemon_runtime_files();
  const bool v6 = host->find(':') != std::string::npos && host->front() != '[';
  // Named, not a temporary: g++ 12 mishandles temporaries in co_await expressions.
  const std::string bind_text = v6 ? "[" + *host + "]" : *host;
  const asio::any_io_executor serving = runtime::serving_executor_or(ex);
  auto listener = co_await bind_listener(bind_text, serving);
  if (!listener) co_return listener.error();
  boost::system::error_code ec;
  const auto local = listener->local_endpoint(ec);
  if (ec) co_return Error(ec.message());
  const std::uint16_t port = local.port();

  auto token = resolve_daemon_auth_token();
  if (!token) co_return token.error();
  auto state = new_daemon_state(identity, *token);
  // As many blocking threads as the Governor lets tools run at once stay
  // ready, so that a crowd of calls after a quiet spell makes none.
  std::function<void()> warm = [state] {
    if (runtime::Runtime* rt = runtime::current()) rt->blocking().keep_warm(state->governor.max_permits());
  };
  // The project of the session that started this daemon loads beside the
  // rest of the start and that session's look for it; its open then waits
  // for this load instead of beginning its own. The threads are made after
  // it: each one's stack mapping would hold up the load's page faults.
  if (auto ahead = platform::get_env_nonempty(client::kOpenAheadVariable)) {
    asio::co_spawn(ex, open_ahead_for_session(state, *ahead, kKeepUnopened, std::move(warm)), asio::detached);
    warm = nullptr;
  }
  if (auto w = install::write_daemon_token_file(*token); !w) co_return w.error();
  if (auto w = install::write_daemon_port_file(port); !w) co_return w.error();
  const std::uint32_t pid = platform::current_pid();
  if (auto w = install::write_daemon_pid_file(pid); !w) co_return w.error();

  DaemonRouterOptions options;
  if (auto delay = platform::get_env("TESSARIN_DAEMON_TEST_HEALTH_DELAY_MS")) {
    if (auto ms = text::parse_u64(*delay)) options.health_delay = std::chrono::milliseconds(*ms);
  }
  http::ServerLimits limits;
  limits.stop_grace = 2 * kShutdownBound;  // the shutdown's own bound below comes first
  // A non-loopback bind is an operator's choice to be reached by other
  // names; the token still guards every route but /health.
  limits.local_clients_only = is_loopback_host(*host);
  // Only this user's sessions hold the token, and the heads and bodies of
  // requests are read before it is checked: another user's process could
  // make the daemon hold its read budget's worth of stalled requests.
  limits.own_user_only = limits.local_clients_only;
  limits.credential_checked = true;
  auto server = http::Server::create(serving, std::move(*listener), build_daemon_router(state, options),
                                     "tessarin::daemon::http", limits, runtime::serving_placement());
  std::future<void> task = asio::co_spawn(ex, daemon_server_task(server, port, pid), asio::use_future);
  asio::co_spawn(ex, dead_client_sweeper(state), asio::detached);
  asio::co_spawn(ex, end_when_taken_over(state, port, pid), asio::detached);
  log::info(kTarget, "shared daemon started", {{"port", port}});
  // After the serving began: the session that started this daemon waits
  // for its health answer and then for its open, and neither needs these.
  if (warm) warm();
  if (runtime::Runtime* rt = runtime::current()) rt->blocking().submit([] { install::record_running_version(); });

  auto [sig_ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (sig_ec) co_return Error(sig_ec.message());
  log::info(kTarget, "received Ctrl+C, shutting down");
  server->stop();
  auto* rt = runtime::current();
  auto waited = std::make_shared<std::future<void>>(std::move(task));
  auto wait_job = [waited] { return waited->wait_for(kShutdownBound) == std::future_status::ready; };
  const bool ended = co_await runtime::spawn_blocking(rt->blocking(), std::move(wait_job));
  if (!ended) {
    log::warn(kTarget, "timed out waiting for daemon server task to shut down");
    // The task would have removed them; the process ends without it.
    install::remove_daemon_runtime_files_if_owned(port, pid);
  } else {
    try {
      waited->get();
    } catch (const std::exception& e) {
      log::warn(kTarget, fmt::format("daemon server task ended with join error: {}", e.what()));
    }
  }
  co_return ok_result();
}

}  // namespace tessarin::daemon
