#include "main/daemon_session.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/client/health_probe.h"
#include "daemon/client/tool_call.h"
#include "install/runtime_files.h"
#include "install/sidecar_files.h"
#include "install/version.h"
#include "mcp/mcp_server.h"
#include "mcp/stdio_server.h"
#include "observability/log.h"
#include "platform/platform.h"
#include "runtime/shutdown_signals.h"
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

// The discovery files of the working folder name this session only while
// it is on the project it was opened for: once index_folder moved it to
// another, a hook here would answer for that one, so they go (a hook then
// finds this folder's sessions through the daemon's listing), and they
// come back when the session returns. Files another session wrote over
// ours are left alone.
class DiscoveryFiles {
 public:
  explicit DiscoveryFiles(const DaemonSession& opened) : home_project_(project_of(opened.project_root)) {}

  Result<void> publish(const DaemonSession& session) {
    std::lock_guard lock(mu_);
    if (auto w = write_discovery_files(session, true); !w) return w;
    written_ = session.session_id;
    return ok_result();
  }

  // After a reconnect or a move.
  void follow(const DaemonSession& session) {
    std::lock_guard lock(mu_);
    if (project_of(session.project_root) == home_project_) {
      if (auto w = write_discovery_files(session, !written_); !w) {
        log::warn(kTarget, "failed to rewrite the sidecar discovery files after a reconnect",
                  {{"error", w.error().message()}});
        return;
      }
      written_ = session.session_id;
      return;
    }
    if (!written_) return;
    if (named_session() == written_) install::cleanup_local_sidecar_files();
    written_.reset();
  }

  // At the end of serving: the files go unless the session had left them.
  void withdraw() {
    std::lock_guard lock(mu_);
    if (written_) install::cleanup_local_sidecar_files();
    written_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<std::string> home_project_;
  std::optional<std::string> written_;  // the session id last written
};

// The heartbeat on a strand of its own, so that its cancellation is
// signalled from the thread its coroutine runs on.
class Heartbeat {
 public:
  Heartbeat(runtime::Runtime& rt, std::shared_ptr<daemon::client::SessionCaller> caller,
            std::chrono::steady_clock::duration period)
      : strand_(asio::make_strand(rt.executor())), signal_(std::make_shared<asio::cancellation_signal>()) {
    auto current = [caller]() -> std::optional<DaemonSession> { return caller->current(); };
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

}  // namespace

Result<void> run_daemon_backed_session(runtime::Runtime& rt, DaemonSession session, DaemonBackedOptions options) {
  const bool wrote_files = daemon::client::port_of_base_url(session.base_url).has_value();
  auto discovery = std::make_shared<DiscoveryFiles>(session);
  if (auto w = discovery->publish(session); !w) return w.error();

  const std::optional<std::uint32_t> daemon_pid = session.daemon_pid;
  auto on_reconnect = [wrote_files, discovery](const DaemonSession& fresh) {
    if (wrote_files) discovery->follow(fresh);
  };
  auto caller = std::make_shared<daemon::client::SessionCaller>(rt.executor(), session, daemon_pid, on_reconnect);
  Heartbeat heartbeat(rt, caller, options.heartbeat_period);

  auto slot = std::make_shared<tools::DaemonSlot>(caller);
  auto server = mcp::new_daemon_backed_server(session.project_name, session.project_root, slot, &rt.blocking());
  auto catalogue = server.tool_catalogue;
  log::info(kTarget, "starting daemon-backed MCP server on stdio transport",
            {{"project_id", session.project_id}, {"session_id", session.session_id}});
  {
    mcp::StdioServer stdio(rt, std::move(server));
    stdio.set_deferred_start([&rt, catalogue] {
      rt.blocking().submit([catalogue] { (void)catalogue.get(); });
      install::record_running_version();
    });
    runtime::ShutdownSignalWatcher signals([&stdio](int) {
      log::info(kTarget, "Ctrl+C received, shutting down");
      stdio.stop();
    });
    stdio.run();
  }
  heartbeat.abort();
  auto close = [caller]() -> asio::awaitable<bool> {
    co_return (co_await daemon::client::close_daemon_session(caller->current())).ok();
  };
  (void)rt.block_on(close());
  discovery->withdraw();
  log::info(kTarget, "daemon-backed MCP server shut down cleanly");
  return {};
}

}  // namespace tessarin::main
