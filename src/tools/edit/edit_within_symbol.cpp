/*
 * Replaces text inside one symbol and reports how many replacements were made. The symbol gates
 * yield the job, the replacement is worked out in memory, and only a real run passes the new
 * content to the shared write step. A text-safe file is enough here, since the edit works on the
 * body's text and doesn't need the structural level that a deletion asks for.
 */
#include "tools/edit/edit_within_symbol.h"

#include <fmt/format.h>

#include "tools/edit/apply/within.h"
#include "tools/edit/apply/write_route.h"
#include "tools/edit/forwarding.h"
#include "tools/edit/frame.h"
#include "tools/edit/pipeline.h"

namespace tessarin::tools::edit_tools {

std::string edit_within_symbol_local(const ToolContext& server, const EditWithinSymbolInput& input) {
  bump_activity_counter(server, input.working_directory);
  auto passed = pass_symbol_gates(server, input, "edit_within_symbol", EditSafety::TextEditSafe);
  if (auto* answer = std::get_if<std::string>(&passed)) return std::move(*answer);
  SymbolEdit& job = std::get<SymbolEdit>(passed);
  // The not-found and not-UTF-8 texts are failures of the work, dry run or not.
  Result<edit::WithinEdit> edited = edit::edit_within_symbol_text(job.file->content, job.symbol, input.name,
                                                                  input.old_text, input.new_text, input.replace_all);
  // The gates may have taken a reservation by now, so the failure goes through it instead of being
  // returned bare.
  if (!edited.ok()) return fail_with_replay(job.reservation, edited.error().message());
  // Placed after the replacement so that a dry run reports the real count: two matches replaced
  // give "2 replacement(s)", with nothing written.
  if (input.dry_run.value_or(false)) {
    return dry_run_answer(job, true,
                          fmt::format("[DRY RUN] Would edit within `{}` in {} ({} replacement(s))", input.name,
                                      input.path, edited->count));
  }

  auto written = write_symbol_edit(server, job, edited->content);
  // On failure the write step's text is the answer, and the success lines below are never built.
  if (auto* answer = std::get_if<std::string>(&written)) return std::move(*answer);
  std::string result = edit::format_edit_within_result(input.path, input.name, edited->count, edited->old_body_length,
                                                       edited->new_body_length);
  // The route and tee notes follow the main result, and the finishing step gets them as one text.
  result += edit::format_worktree_route_lines(input.working_directory, job.route);
  result += edit::tee_note_text(std::get<edit_safety::TeeOutcome>(written));
  return finish_symbol_edit(job, true, result);
}

asio::awaitable<std::string> execute_edit_within_symbol(const ToolContext& server, EditWithinSymbolInput input) {
  co_return co_await run_edit_body<EditWithinSymbolInput>(server, "edit_within_symbol", std::move(input),
                                                          edit_within_symbol_local);
}

}  // namespace tessarin::tools::edit_tools
