/*
 * Inserts text before or after an existing symbol and reports where it went. The local run checks
 * the position, lets pass_symbol_gates build the job, computes the whole new file text in memory,
 * and leaves writing and the final answer to write_symbol_edit and finish_symbol_edit. Error texts
 * from those steps are returned unchanged, since they have already settled the reservation.
 */
#include "tools/edit/insert_symbol.h"

#include <fmt/format.h>

#include "tools/edit/apply/text_ops.h"
#include "tools/edit/apply/write_route.h"
#include "tools/edit/forwarding.h"
#include "tools/edit/frame.h"
#include "tools/edit/pipeline.h"

namespace tessarin::tools::edit_tools {

std::string format_insert_result_line(std::string_view path, std::string_view position, std::string_view name,
                                      std::uint64_t content_length) {
  return fmt::format("{} — inserted {} `{}` ({} bytes)", path, position, name, content_length);
}

std::string insert_symbol_local(const ToolContext& server, const InsertSymbolInput& input) {
  bump_activity_counter(server, input.working_directory);
  const std::string position = input.position.value_or("after");
  // Checked before the gates, so a bad value never reserves a key. The comparison is exact: a
  // missing position becomes "after", while "After" is refused.
  if (position != "before" && position != "after") {
    return fmt::format("Error: position must be 'before' or 'after', got '{}'", position);
  }
  auto passed = pass_symbol_gates(server, input, "insert_symbol", EditSafety::StructuralEditSafe);
  if (auto* answer = std::get_if<std::string>(&passed)) return std::move(*answer);
  SymbolEdit& job = std::get<SymbolEdit>(passed);
  const parsing::SymbolRecord& symbol = job.symbol;
  // The gates have run by now, so a preview meets the same refusals as a real edit; it holds no
  // reservation that would need finishing.
  if (input.dry_run.value_or(false)) {
    return dry_run_answer(job, false,
                          fmt::format("[DRY RUN] Would insert {} `{}` in {} ({} bytes of content)", position,
                                      input.name, input.path, input.content.size()));
  }

  // A view into the indexed file, which job.file keeps alive; the write later checks these bytes
  // against the disk.
  const std::string_view content = job.file->content;
  const bool crlf = edit::detect_crlf_style(content);
  const std::string inserted =
      position == "before" ? edit::insert_before_symbol(content, symbol, input.content, crlf, job.file->language)
                           : edit::insert_after_symbol(content, symbol.byte_start, symbol.byte_end, input.content, crlf,
                                                     job.file->language);
  auto written = write_symbol_edit(server, job, inserted);
  if (auto* answer = std::get_if<std::string>(&written)) return std::move(*answer);
  // The size is that of the content as it was sent, not the growth of the file.
  std::string result = format_insert_result_line(input.path, position, input.name, input.content.size());
  result += edit::format_worktree_route_lines(input.working_directory, job.route);
  result += edit::tee_note_text(std::get<edit_safety::TeeOutcome>(written));
  return finish_symbol_edit(job, false, result);
}

asio::awaitable<std::string> execute_insert_symbol(const ToolContext& server, InsertSymbolInput input) {
  co_return co_await run_edit_body<InsertSymbolInput>(server, "insert_symbol", std::move(input), insert_symbol_local);
}

}  // namespace tessarin::tools::edit_tools
