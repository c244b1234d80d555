/*
 * Writes the published index to disk on request and words the outcome as plain text. The installed
 * handler awaits execute_checkpoint_now, which answers refusals and failures alike with a
 * `Checkpoint failed:` text. The write itself is run_checkpoint_now_job, sent to the blocking pool
 * when the server has one and run inline otherwise.
 */
#include "tools/admin/checkpoint_now.h"

#include "tools/core/daemon_proxy.h"

#include <fmt/format.h>

#include "common/text.h"
#include "runtime/runtime.h"
#include "tools/core/tool_catalogue.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools {

namespace persist = live_index::persist;

Result<persist::SnapshotWriteSummary> run_checkpoint_now_job(const live_index::SharedIndex& shared, bool verify) {
  Result<persist::SnapshotWriteSummary> written = persist::write_current_snapshot(shared);
  // A failed write goes back with its own error and is not verified. Below, parent_path() taken
  // twice turns `/p/.tessarin/index.bin` into `/p`, the root the load is given.
  if (!written.ok() || !verify) return written;
  // `{root}/.tessarin/index.bin`
  if (!persist::load_index_snapshot(written->path.parent_path().parent_path())) {
    return Error("checkpoint verification failed: snapshot did not deserialize after write");
  }
  return written;
}

namespace {

asio::awaitable<std::string> execute_checkpoint_now(const ToolContext& server, CheckpointNowInput input) {
  // The daemon holds the project's index; this session's own is a fallback.
  if (holds_daemon_session(server)) {
    co_return "Checkpoint failed: checkpoint_now is unavailable in daemon-proxy mode; restart with "
              "TESSARIN_NO_DAEMON=1 for local in-process checkpointing.";
  }
  std::optional<std::filesystem::path> root = current_repo_root(server);
  if (!root) co_return "Checkpoint failed: no repository root configured.";
  const bool verify = input.verify_after_write.value_or(false);
  std::shared_ptr<live_index::SharedIndex> shared = server.shared_index;
  if (!shared) co_return "Checkpoint failed: " + std::string(persist::kIndexNotLoadedText);
  // The job captures its own shared_ptr, so the index outlives the run on a pool thread even if
  // the server's handle goes away.
  auto job = [shared, verify] { return run_checkpoint_now_job(*shared, verify); };
  // Stays empty only when the job or its spawning throws, which keeps an exception apart from an
  // Error the job returned.
  std::optional<Result<persist::SnapshotWriteSummary>> outcome;
  std::string panicked;
  try {
    if (server.blocking != nullptr) {
      outcome.emplace(co_await runtime::spawn_blocking(*server.blocking, std::move(job)));
    } else {
      outcome.emplace(job());
    }
  } catch (...) {
    panicked = exception_message(std::current_exception(), "unknown error");
  }
  if (!outcome) co_return "Checkpoint failed: checkpoint task panicked: " + panicked;
  if (!outcome->ok()) co_return "Checkpoint failed: " + outcome->error().message();
  const persist::SnapshotWriteSummary& s = outcome->value();
  co_return fmt::format("Checkpoint complete: wrote {} bytes for {} file(s) to {}", s.bytes, s.files,
                        text::decode_utf8_lossy(s.path.string()));
}

}  // namespace

void install_checkpoint_now(ToolCatalogue& catalogue) {
  catalogue.set_handler(
      "checkpoint_now", record_handler<CheckpointNowInput>([](const ToolContext& server, CheckpointNowInput input,
                                                              ToolCall) -> asio::awaitable<RpcOutcome> {
        co_return result_status::plain_text_result(co_await execute_checkpoint_now(server, std::move(input)));
      }));
}

}  // namespace tessarin::tools
