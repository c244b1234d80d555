#include "sidecar/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "http/server.h"
#include "install/runtime_files.h"
#include "install/sidecar_files.h"
#include "observability/log.h"
#include "platform/platform.h"
#include "runtime/failure_hook.h"
#include "sidecar/listen_address.h"
#include "sidecar/router.h"

namespace tessarin::sidecar {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tessarin::sidecar::server";
constexpr auto kStopBound = std::chrono::seconds(5);

void sweep_stale_files(const std::string& host) {
  const fs::path data(".tessarin");
  auto port = install::read_sidecar_port_file(data);
  if (!port.ok()) return;
  auto alive = install::probe_sidecar_port(host, *port.value);
  if (alive.ok() && !*alive.value) install::remove_sidecar_files(data);
}

bool same_folder(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  if (!a || !b) return !a && !b;
  if (*a == *b) return true;
  std::error_code ec;
  return fs::equivalent(*a, *b, ec);
}

// The two files a hook finds this sidecar by.
Result<void> write_port_and_pid(std::uint16_t port) {
  if (auto w = install::write_sidecar_port_file(port); !w) return w;
  return install::write_sidecar_pid_file(platform::current_pid());
}

}  // namespace

bool local_sidecar_files_are_ours() { return install::sidecar_pid_file_names_this_process(".tessarin"); }

SidecarHome::SidecarHome(std::optional<fs::path> root, std::uint16_t port, install::SidecarFilesBefore before)
    : root_(std::move(root)), port_(port), before_(std::move(before)) {}

void SidecarHome::withdraw() const {
  if (local_sidecar_files_are_ours()) install::withdraw_local_sidecar_files(before_);
}

void SidecarHome::follow(const std::optional<fs::path>& session_root) {
  std::lock_guard lock(mu_);
  const bool away = !same_folder(root_, session_root);
  if (away == moved_away_->load()) return;
  moved_away_->store(away);
  if (away) {
    withdraw();
    log::info(kTarget, "the session left this folder; sidecar files withdrawn until it returns");
    return;
  }
  if (auto w = write_port_and_pid(port_); !w)
    log::warn(kTarget, "failed to write the sidecar files again", {{"error", w.error().message()}});
}

Result<SidecarHandle> start_local_sidecar(runtime::Runtime& rt, std::shared_ptr<live_index::SharedIndex> index,
                                          std::optional<fs::path> root, const std::string& host,
                                          std::shared_ptr<const tools::IndexStateSource> builds,
                                          std::shared_ptr<analytics::TokenStats> token_stats) {
  if (!token_stats) token_stats = analytics::new_token_stats();
  auto address = resolve_listen_address(host);
  if (!address) return address.error();
  {
    // A data folder that is a link (a repository can commit one) is not
    // written through: the session serves on without a sidecar, as it
    // goes on without its snapshot then.
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    const platform::UniqueFd data(ec ? -1 : platform::open_data_dir(cwd, false));
    if (!ec && !data.ok() && errno == ELOOP) {
      log::warn(kTarget, "project data folder is a symbolic link; sidecar not started");
      SidecarHandle none;
      none.token_stats = token_stats;
      return none;
    }
  }
  sweep_stale_files(host);
  install::SidecarFilesBefore before = install::read_local_sidecar_files();
  install::remove_sidecar_session_files(".tessarin");

  auto fd = open_listener(*address);
  if (!fd) return fd.error();
  auto port = listener_port(fd->get());
  if (!port) return port.error();
  // A project on a full disk or a read-only mount cannot take the files the
  // hooks find the sidecar by: the session serves on without one, as it
  // does without its snapshot, rather than not at all.
  if (auto w = write_port_and_pid(*port); !w) {
    if (local_sidecar_files_are_ours()) {
      install::cleanup_local_sidecar_files();
    } else if (auto written = install::read_sidecar_port_file(".tessarin");
               !written.ok() || *written.value == *port) {
      (void)::unlink((fs::path(".tessarin") / install::runtime_file_name("sidecar", "port")).c_str());
    }
    log::warn(kTarget, "failed to write the sidecar discovery files; sidecar not started",
              {{"error", w.error().message()}});
    SidecarHandle none;
    none.token_stats = token_stats;
    return none;
  }
  asio::ip::tcp::acceptor acceptor(rt.serving_executor());
  boost::system::error_code ec;
  const auto protocol = address->addr.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  (void)acceptor.assign(protocol, fd->get(), ec);
  if (ec) return Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
  (void)fd->release();  // the acceptor owns it now

  std::error_code cwd_ec;
  const fs::path cwd = fs::current_path(cwd_ec);
  if (!cwd_ec) {
    // Only while the files name this process: a later session of the same
    // folder may have written its own over them, and it still serves.
    runtime::add_failure_hook([data = cwd / ".tessarin"] {
      if (install::sidecar_pid_file_names_this_process(data)) install::remove_sidecar_files(data);
    });
  }
  log::info(kTarget, fmt::format("sidecar listening on {}:{}", host, *port));

  auto home = std::make_shared<SidecarHome>(root, *port, std::move(before));
  SidecarRoutesState state;
  state.context.repo_root = std::move(root);
  state.moved_away = home->moved_away();
  state.context.index = std::move(index);
  state.context.token_stats = token_stats;
  state.builds = std::move(builds);
  SidecarHandle handle;
  handle.token_stats = state.context.token_stats;
  handle.port = *port;
  handle.home = home;
  auto router = build_sidecar_router(std::move(state), rt.blocking());
  http::ServerLimits limits;
  // A non-loopback bind is an operator's opt-in to be reached by other names.
  limits.local_clients_only = address->loopback;
  // Nothing on it checks a credential: on the loopback only this user's
  // processes (its hooks) are served, not every user of the machine.
  limits.own_user_only = address->loopback;
  handle.server =
      http::Server::create(rt.serving_executor(), std::move(acceptor), std::move(router), std::string(kTarget),
                           limits, [&rt] { return rt.next_serving_executor(); });

  auto done = std::make_shared<std::promise<void>>();
  handle.task_done = done->get_future().share();
  asio::co_spawn(
      rt.executor(),
      [server = handle.server, done, home]() -> asio::awaitable<void> {
        try {
          co_await server->serve();
        } catch (const std::exception& e) {
          log::error(kTarget, fmt::format("sidecar server error: {}", e.what()));
        }
        // Another session may have written its own since a move away.
        home->withdraw();
        log::info(kTarget, "sidecar shut down, port/PID files cleaned up");
        done->set_value();
      },
      asio::detached);
  return handle;
}

void shutdown_local_sidecar(runtime::Runtime& rt, SidecarHandle& handle) {
  if (!handle.server) return;  // none was started
  handle.server->stop();
  // A session whose input ended before any arrived never started them.
  rt.start_workers();
  if (handle.task_done.valid() && handle.task_done.wait_for(kStopBound) != std::future_status::ready) {
    // The server cancels what still runs after its own grace; should a
    // handler ignore that, the session ends all the same, files removed.
    log::warn(kTarget, "timed out waiting for the sidecar server task to shut down");
    if (handle.home) handle.home->withdraw();
  }
  handle.server.reset();
  handle.token_stats.reset();
  log::info("tessarin::sidecar::server", "sidecar shutdown complete");
}

}  // namespace tessarin::sidecar
