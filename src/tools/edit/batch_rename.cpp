/*
 * Renames a symbol across the project after bringing the whole index up to date. It doesn't use
 * the shared batch gates, because the files to touch aren't known from the input: it takes the
 * root, trust and index checks itself, sweeps all indexed files, then reserves the idempotency key
 * and runs the engine. From the reservation on, each outcome is either settled as a failure or
 * recorded as completed.
 */
#include "tools/edit/batch_rename.h"

#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "live_index/version/shared_index.h"
#include "tools/edit/apply/batch_rename.h"
#include "tools/edit/batch_gates.h"
#include "tools/edit/forwarding.h"
#include "watcher/sweep.h"

namespace tessarin::tools::edit_tools {

bool prepare_batch_rename(const ToolContext& server, const std::filesystem::path& root) {
  if (!server.shared_index) return true;
  // Read before the sweep starts, so the sweep is given the project generation it began under.
  const std::uint64_t generation = server.shared_index->project_generation.load();
  const std::atomic<bool> never_cancelled{false};
  // The sweep's count becomes a yes or no: 0 means the index was already current, while 3 gives
  // false. The flag passed in stays false, so the sweep can't be cancelled from here.
  return watcher::reconcile_indexed_files(root, server.shared_index, never_cancelled, generation) == 0;
}

std::string batch_rename_local(const ToolContext& server, const BatchRenameInput& input) {
  bump_activity_counter(server, input.working_directory);
  const std::optional<std::filesystem::path> root = current_repo_root(server);
  if (!root) return "Error: no repository root configured.";
  edit_safety::trust::TrustGateOutcome trust = edit_safety::trust::check_project_config_trust(*root);
  if (trust.refused) return trust.message.value_or("");
  if (auto refusal = edit_index_state_answer(server)) return *refusal;
  if (!server.shared_index) return index_not_loaded_message();
  // Comes before the idempotency gate, so a call answered from the replay store pays for the sweep
  // too, and so does a dry run.
  const bool current = prepare_batch_rename(server, *root);
  tools::edit_tools::IdempotencyGateOutcome gate = tools::edit_tools::idempotency_gate(*root, input);
  if (gate.kind == tools::edit_tools::IdempotencyGateOutcome::Kind::Respond) return std::move(gate.text);
  auto report = edit::apply_batch_rename(*server.shared_index, *root, input);
  if (!report.ok()) return settle_failed_work(gate.reservation, report.error());
  const bool dry_run = input.dry_run.value_or(false);
  std::string answer = edit::format_batch_safety_footer(
      true, current, semantics_of(dry_run),
      fmt::format("definition `{}` + project-wide constrained references", input.path));
  answer += '\n';
  answer += *report;
  // A warning that didn't refuse the call is added before the answer is recorded, so a replay
  // repeats it.
  edit::append_line(answer, trust.message);
  edit::record_completed_replay(gate.reservation, answer);
  return answer;
}

asio::awaitable<std::string> execute_batch_rename(const ToolContext& server, BatchRenameInput input) {
  co_return co_await run_edit_body<BatchRenameInput>(server, "batch_rename", std::move(input), batch_rename_local);
}

}  // namespace tessarin::tools::edit_tools
