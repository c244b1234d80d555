/*
 * Applies a list of symbol edits as one call and builds the text the caller gets. The paths first
 * pass the shared batch gates, which give either a finished answer or the root, the file locks and
 * the reservation; each edit's file is then checked, and only after that does the engine run. Past
 * the gates every return hands on the reservation, so a new early return must settle it too.
 */
#include "tools/edit/batch_edit.h"

#include <vector>

#include <fmt/format.h>

#include "live_index/version/shared_index.h"
#include "tools/edit/apply/batch_edit.h"
#include "tools/edit/batch_gates.h"
#include "tools/edit/forwarding.h"
#include "tools/edit/pipeline.h"

namespace tessarin::tools::edit_tools {

std::string batch_edit_local(const ToolContext& server, const BatchEditInput& input) {
  std::vector<std::string> paths;
  paths.reserve(input.edits.size());
  for (const edit::SingleEdit& e : input.edits) paths.push_back(e.path);
  auto passed = pass_batch_gates(server, input, paths);
  if (auto* answer = std::get_if<std::string>(&passed)) return std::move(*answer);
  // A reference into `passed`, which must therefore live to the end: it holds the reservation and
  // the lock object over the files.
  BatchGates& gates = std::get<BatchGates>(passed);
  // The single tools' gate: a replace, insert or delete needs a file whose
  // symbols may be edited structurally (not JSON, YAML or Markdown), an
  // edit_within a text-edit-safe one; nothing is written when one fails.
  for (std::size_t i = 0; i < input.edits.size(); ++i) {
    const edit::SingleEdit& e = input.edits[i];
    const EditSafety required = e.operation.type == edit::EditOperation::Type::EditWithin
                                    ? EditSafety::TextEditSafe
                                    : EditSafety::StructuralEditSafe;
    // Counted from one, so index 0 gives "Edit 1: ". The result classifier strips this prefix and
    // the line parser reads the number back from it.
    const std::string label = fmt::format("Edit {}: ", i + 1);
    std::optional<std::string_view> kind;
    if (e.kind) kind = *e.kind;
    if (auto refusal =
            check_batch_edit_safety(server, e.path, e.name, kind, e.symbol_line, label, required, "batch_edit")) {
      return fail_with_replay(gates.reservation, *refusal + edit::format_no_write_rollback(paths.size(), paths));
    }
  }
  const bool dry_run = input.dry_run.value_or(false);
  auto lines = edit::apply_batch_edit(*server.shared_index, gates.prep.root, input.edits, dry_run,
                                      input.working_directory);
  if (!lines.ok()) return settle_failed_work(gates.reservation, lines.error());
  // Two edits to one path and one to another give "3 edit target(s) across 2 file(s)".
  const std::size_t files = edit::distinct_edit_files(input.edits).size();
  return finish_batch(gates, dry_run, fmt::format("{} edit target(s) across {} file(s)", input.edits.size(), files),
                      *lines, files);
}

asio::awaitable<std::string> execute_batch_edit(const ToolContext& server, BatchEditInput input) {
  co_return co_await run_edit_body<BatchEditInput>(server, "batch_edit", std::move(input), batch_edit_local);
}

}  // namespace tessarin::tools::edit_tools
