// The local session's sidecar: started before the MCP server is built,
// stopped after the snapshot is written. From the start's file writes to
// the end of its task, .tessarin of the current directory names its port
// and this process, except while index_folder has the session on another
// folder's project; the task removes both files when serving ends (if they
// still name this process; the files of another session of the folder that
// this one's replaced are written back instead while it runs), and a failure hook removes them on any failure
// in the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <atomic>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>

#include "analytics/token_stats.h"
#include "common/error.h"
#include "install/sidecar_files.h"
#include "live_index/version/shared_index.h"
#include "runtime/runtime.h"
#include "tools/core/index_state.h"

namespace tessarin::http {
class Server;
}

namespace tessarin::sidecar {

// The folder the sidecar was started in, and whether its session still
// serves that folder's project.
class SidecarHome {
 public:
  // `before`: what the folder's files named before this sidecar wrote its own.
  SidecarHome(std::optional<std::filesystem::path> root, std::uint16_t port, install::SidecarFilesBefore before);

  // After index_folder made `session_root` the project. Leaving removes this
  // folder's port and pid files while they name this process, so that its
  // hooks stop asking a sidecar whose index holds another project; coming
  // back writes them again.
  void follow(const std::optional<std::filesystem::path>& session_root);

  std::shared_ptr<const std::atomic<bool>> moved_away() const { return moved_away_; }

  // While the files name this process: gives them back to the session
  // whose files this sidecar's replaced if that one still serves, else
  // removes them.
  void withdraw() const;

 private:
  std::mutex mu_;
  const std::optional<std::filesystem::path> root_;
  const std::uint16_t port_;
  const install::SidecarFilesBefore before_;
  std::shared_ptr<std::atomic<bool>> moved_away_ = std::make_shared<std::atomic<bool>>(false);
};

// Whether .tessarin of the current directory names this process as its sidecar.
bool local_sidecar_files_are_ours();

struct SidecarHandle {
  std::shared_ptr<http::Server> server;  // none when no sidecar was started
  // Shared with the MCP server: the tools and the endpoints count together.
  std::shared_ptr<analytics::TokenStats> token_stats;
  std::uint16_t port = 0;
  std::shared_future<void> task_done;
  std::shared_ptr<SidecarHome> home;  // none when no sidecar was started
};

// In order: the host read and held to the loopback rule, a stale port
// file's six names swept when nothing listens on it, the session files
// removed, the listener opened, the port and pid files written (when they
// cannot be, none is left and no sidecar runs: the session serves without
// one), the failure hook added, the server task spawned. The tools' token counts are
// `token_stats` when given, else new ones. Runs without waiting on the runtime:
// with workers not started yet, connections wait in the backlog.
Result<SidecarHandle> start_local_sidecar(runtime::Runtime& rt, std::shared_ptr<live_index::SharedIndex> index,
                                          std::optional<std::filesystem::path> root, const std::string& host,
                                          std::shared_ptr<const tools::IndexStateSource> builds,
                                          std::shared_ptr<analytics::TokenStats> token_stats = nullptr);

// Signals the task and waits for it to end, at most 5 s (then the files
// are removed here): requests in progress answer within the server's grace,
// idle connections close at once.
void shutdown_local_sidecar(runtime::Runtime& rt, SidecarHandle& handle);

}  // namespace tessarin::sidecar
