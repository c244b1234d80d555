/*
 * Inserts one content at many symbols and reports the outcome as text. Target paths pass the
 * shared batch gates, each target is checked before the engine writes, and the engine's lines
 * become the final answer. As in the batch edit, a return after the gates must settle the
 * reservation they took.
 */
#include "tools/edit/batch_insert.h"

#include <vector>

#include <fmt/format.h>

#include "live_index/version/shared_index.h"
#include "tools/edit/apply/batch_insert.h"
#include "tools/edit/batch_gates.h"
#include "tools/edit/forwarding.h"
#include "tools/edit/pipeline.h"

namespace tessarin::tools::edit_tools {

std::string batch_insert_local(const ToolContext& server, const BatchInsertInput& input) {
  // A named empty list gives the reference below something to bind to that lives as long as the
  // function. Absent targets thus pass through the same gates and engine as an empty list.
  const std::vector<InsertTarget> no_targets;
  const std::vector<InsertTarget>& targets = input.targets ? *input.targets : no_targets;
  std::vector<std::string> paths;
  paths.reserve(targets.size());
  for (const InsertTarget& t : targets) paths.push_back(t.path);
  auto passed = pass_batch_gates(server, input, paths);
  if (auto* answer = std::get_if<std::string>(&passed)) return std::move(*answer);
  BatchGates& gates = std::get<BatchGates>(passed);
  // The single insert's gate: JSON, YAML and Markdown take no inserts.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Names the path, not a number, so the per-operation parser finds no entry in such a refusal.
    // The classifier takes texts starting with "Target " as invalid requests, unless an earlier
    // marker such as "Symbol not found:" matches first.
    const std::string label = fmt::format("Target {}: ", targets[i].path);
    const InsertTarget& t = targets[i];
    std::optional<std::string_view> kind;
    if (t.kind) kind = *t.kind;
    if (auto refusal = check_batch_edit_safety(server, t.path, t.name, kind, t.symbol_line, label,
                                               EditSafety::StructuralEditSafe, "batch_insert")) {
      return fail_with_replay(gates.reservation, std::move(*refusal));
    }
  }
  const bool dry_run = input.dry_run.value_or(false);
  auto lines = edit::apply_batch_insert(*server.shared_index, gates.prep.root, input.content, input.position, targets,
                                        dry_run, input.working_directory);
  if (!lines.ok()) return settle_failed_work(gates.reservation, lines.error());
  // This call gives the count itself, so it goes straight into both the evidence text and the
  // summary.
  const std::size_t files = edit::distinct_insert_files(targets);
  return finish_batch(gates, dry_run, fmt::format("{} target(s) across {} file(s)", targets.size(), files), *lines,
                      files);
}

asio::awaitable<std::string> execute_batch_insert(const ToolContext& server, BatchInsertInput input) {
  co_return co_await run_edit_body<BatchInsertInput>(server, "batch_insert", std::move(input), batch_insert_local);
}

}  // namespace tessarin::tools::edit_tools
