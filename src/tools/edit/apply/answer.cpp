/*
 * Builds the text of edit answers and stores finished or failed answers for idempotent replay. The
 * footers state safety, source and write semantics from flags given by the caller; nothing here
 * checks those flags. Notes are folded into existing result lines, because the batch summary takes
 * the number of lines as the number of edits.
 */
#include "tools/edit/apply/answer.h"

#include <fmt/format.h>

namespace tessarin::tools::edit {

std::string_view write_semantics_text(WriteSemantics semantics) {
  switch (semantics) {
    case WriteSemantics::DryRun:
      return "dry run (no writes)";
    case WriteSemantics::AtomicWrite:
      return "atomic write + reindex";
    case WriteSemantics::Transactional:
      return "transactional write + rollback + reindex";
  }
  // Reached only by a value outside the enumeration. Leaving out a default case lets the compiler
  // warn when a new enumerator lacks its text.
  return "dry run (no writes)";
}

namespace {
std::string_view source_text(bool current_index) { return current_index ? "current index" : "disk-refreshed"; }
}  // namespace

// A single edit is reported as atomic or dry, never as transactional; that wording comes only
// through the batch footer.
std::string format_edit_safety_footer(bool text_edit_safe, bool current_index, bool written, std::string_view anchor) {
  return fmt::format(
      "Edit safety: {}\nPath authority: repository-bound\nSource authority: {}\nWrite semantics: {}\nEvidence: symbol "
      "anchor `{}`",
      text_edit_safe ? "text-edit-safe" : "structural-edit-safe", source_text(current_index),
      write_semantics_text(written ? WriteSemantics::AtomicWrite : WriteSemantics::DryRun), anchor);
}

std::string format_batch_safety_footer(bool constrained, bool current_index, WriteSemantics semantics,
                                       std::string_view evidence) {
  return fmt::format(
      "Edit safety: structural-edit-safe\nMatch type: {}\nPath authority: repository-bound\nSource authority: {}\nWrite "
      "semantics: {}\nEvidence: {}",
      constrained ? "constrained" : "exact", source_text(current_index), write_semantics_text(semantics), evidence);
}

std::string format_batch_summary(const std::vector<std::string>& lines, std::size_t file_count) {
  std::string out = fmt::format("{} edit(s) across {} file(s):\n", lines.size(), file_count);
  for (const auto& line : lines) {
    out += "  ";
    out += line;
    out += '\n';
  }
  return out;
}

void append_line(std::string& text, const std::optional<std::string>& line) {
  if (!line) return;
  text += '\n';
  text += *line;
}

std::string tee_note_text(const edit_safety::TeeOutcome& outcome) {
  auto note = edit_safety::tee_note(outcome);
  return note ? "\n" + *note : std::string();
}

// The answer is stored before any warning is added to it, so the warning reaches this caller but
// isn't part of the text handed to the store.
void record_completed_replay(const IdempotencyOutcome& outcome, std::string& answer) {
  if (!outcome) return;
  auto stored = edit_safety::complete_idempotency_record(outcome->dirs, outcome->key, outcome->request_hash,
                                                         edit_safety::ReplayStatus::Completed, answer);
  if (!stored) answer += "\nIdempotency warning: failed to store replay result: " + stored.error().text();
}

void record_failed_replay(const IdempotencyOutcome& outcome, std::string_view error_text) {
  if (!outcome) return;
  (void)edit_safety::complete_idempotency_record(outcome->dirs, outcome->key, outcome->request_hash,
                                                 edit_safety::ReplayStatus::Failed, std::string(error_text));
}

nlohmann::ordered_json strip_idempotency_key(nlohmann::ordered_json object) {
  if (object.is_object()) object.erase("idempotency_key");
  return object;
}

// For example, "\na\r\nb\n" becomes "  a\n  b": leading and final line feeds go, and a CR goes
// only when a line feed follows it.
void indent_list_lines(std::vector<std::string>& lines, std::string_view text) {
  const std::size_t first = text.find_first_not_of('\n');
  // Empty text, or text of line feeds alone, leaves the list untouched, so callers can pass an
  // empty note without checking.
  if (first == std::string_view::npos) return;
  text.remove_prefix(first);
  std::string block;
  while (true) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
    if (!block.empty()) block += '\n';
    block += "  ";
    block += line;
    if (nl == std::string_view::npos || nl + 1 == text.size()) break;
    text.remove_prefix(nl + 1);
  }
  // The block joins the first entry instead of becoming its own, since format_batch_summary would
  // count an extra entry as another edit.
  if (lines.empty()) {
    lines.push_back(std::move(block));
  } else {
    lines.front() += '\n';
    lines.front() += block;
  }
}

std::vector<std::string> indent_selected_lines(const std::vector<std::size_t>& indices,
                                               const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(indices.size());
  // at() throws on an index outside items rather than reading past the end.
  for (std::size_t i : indices) out.push_back("  " + items.at(i));
  return out;
}

}  // namespace tessarin::tools::edit
