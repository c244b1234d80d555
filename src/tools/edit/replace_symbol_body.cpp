/*
 * Replaces the text of one indexed symbol with the body in the input and reports what was written.
 * The local run passes the gates, computes the new file text, writes it, and only then searches
 * for references a changed first line may affect. A string coming back from the gates or from the
 * write is already the whole answer and ends the run. The notes are appended to the result line
 * before the job is finished.
 */
#include "tools/edit/replace_symbol_body.h"

#include <fmt/format.h>

#include "live_index/version/shared_index.h"
#include "tools/edit/apply/text_ops.h"
#include "tools/edit/apply/write_route.h"
#include "tools/edit/forwarding.h"
#include "tools/edit/frame.h"
#include "tools/edit/pipeline.h"
#include "tools/edit/signature_check.h"

namespace tessarin::tools::edit_tools {

std::string format_replace_result_line(std::string_view path, std::string_view kind_word, std::string_view name,
                                       std::uint64_t old_length, std::uint64_t new_length) {
  return fmt::format("{} — replaced {} `{}` ({} → {} bytes)", path, kind_word, name, old_length, new_length);
}

std::string replace_symbol_body_local(const ToolContext& server, const ReplaceSymbolBodyInput& input) {
  bump_activity_counter(server, input.working_directory);
  auto passed = pass_symbol_gates(server, input, "replace_symbol_body", EditSafety::StructuralEditSafe);
  if (auto* answer = std::get_if<std::string>(&passed)) return std::move(*answer);
  // The job lives inside `passed`, and symbol and content below refer into it, so `passed` must
  // stay in place until the answer is built.
  SymbolEdit& job = std::get<SymbolEdit>(passed);
  const parsing::SymbolRecord& symbol = job.symbol;
  const std::uint64_t old_length = symbol.byte_end - symbol.byte_start;
  // The dry run counts the body as sent, while the line after a real write uses the length the
  // replacement step returns, so the two need not agree.
  if (input.dry_run.value_or(false)) {
    return dry_run_answer(job, false,
                          fmt::format("[DRY RUN] Would replace `{}` in {} (old: {} bytes -> new: {} bytes)", input.name,
                                      input.path, old_length, input.new_body.size()));
  }

  const std::string_view content = job.file->content;
  const edit::SymbolReplacement replaced =
      edit::replace_symbol_text(content, symbol, input.new_body, edit::detect_crlf_style(content), job.file->language);
  // Signature and owner are read from the copy the edit was computed on, before the write
  // re-indexes the file, because the symbol's byte range belongs to that text.
  const std::string old_signature = edit::signature_line(content, symbol.byte_start, symbol.byte_end);
  const std::optional<std::string> owner = edit::enclosing_owner_type_name(job.file->symbols, symbol);
  auto written = write_symbol_edit(server, job, replaced.content);
  if (auto* answer = std::get_if<std::string>(&written)) return std::move(*answer);

  const std::vector<SignatureCheckEntry> entries =
      signature_change_impact(*server.shared_index, input.path, input.name, old_signature,
                              first_line_of(input.new_body), owner, job.file->language);
  std::string result = format_replace_result_line(input.path, parsing::symbol_kind_word(symbol.kind), input.name,
                                                  old_length, replaced.replacement_length);
  result += format_reference_check_list(input.name, entries);
  result += edit::tee_note_text(std::get<edit_safety::TeeOutcome>(written));
  result += edit::format_worktree_route_lines(input.working_directory, job.route);
  return finish_symbol_edit(job, false, result);
}

asio::awaitable<std::string> execute_replace_symbol_body(const ToolContext& server, ReplaceSymbolBodyInput input) {
  co_return co_await run_edit_body<ReplaceSymbolBodyInput>(server, "replace_symbol_body", std::move(input),
                                                           replace_symbol_body_local);
}

}  // namespace tessarin::tools::edit_tools
