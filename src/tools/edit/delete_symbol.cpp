/*
 * Deletes one symbol from its file and reports what went. The shared symbol gates resolve the
 * symbol and yield a job with its file, record and route; a dry run answers from that job alone,
 * while a real run computes the new text, writes it and finishes the job with the route and tee
 * notes added.
 */
#include "tools/edit/delete_symbol.h"

#include <fmt/format.h>

#include "tools/edit/apply/text_ops.h"
#include "tools/edit/apply/write_route.h"
#include "tools/edit/forwarding.h"
#include "tools/edit/frame.h"
#include "tools/edit/pipeline.h"

namespace tessarin::tools::edit_tools {

std::string delete_symbol_local(const ToolContext& server, const DeleteSymbolInput& input) {
  bump_activity_counter(server, input.working_directory);
  auto passed = pass_symbol_gates(server, input, "delete_symbol", EditSafety::StructuralEditSafe);
  if (auto* answer = std::get_if<std::string>(&passed)) return std::move(*answer);
  SymbolEdit& job = std::get<SymbolEdit>(passed);
  const parsing::SymbolRecord& symbol = job.symbol;
  // Taken from the symbol's recorded byte range, end exclusive: 120 to 200 gives 80 bytes. Both
  // answers report this figure, not a size difference measured on the new text.
  const std::uint64_t length = symbol.byte_end - symbol.byte_start;
  if (input.dry_run.value_or(false)) {
    return dry_run_answer(job, false,
                          fmt::format("[DRY RUN] Would delete `{}` in {} ({} bytes)", input.name, input.path, length));
  }

  // Only a view of the job's text, so it depends on `job.file` staying in place until the new text
  // is built.
  const std::string_view content = job.file->content;
  auto written = write_symbol_edit(server, job, edit::delete_symbol_text(content, symbol, edit::detect_crlf_style(content), job.file->language));
  // A string here is the whole answer for a write that didn't go through; otherwise `written`
  // holds the tee outcome used below.
  if (auto* answer = std::get_if<std::string>(&written)) return std::move(*answer);
  std::string result = fmt::format("{} — deleted {} `{}` ({} bytes)", input.path,
                                   parsing::symbol_kind_word(symbol.kind), input.name, length);
  result += edit::format_worktree_route_lines(input.working_directory, job.route);
  result += edit::tee_note_text(std::get<edit_safety::TeeOutcome>(written));
  return finish_symbol_edit(job, false, result);
}

asio::awaitable<std::string> execute_delete_symbol(const ToolContext& server, DeleteSymbolInput input) {
  co_return co_await run_edit_body<DeleteSymbolInput>(server, "delete_symbol", std::move(input), delete_symbol_local);
}

}  // namespace tessarin::tools::edit_tools
