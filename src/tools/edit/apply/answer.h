// The pieces edit answers are assembled from: the safety footers that say
// how far an edit can be trusted, the batch summary, and the small list and
// note helpers the engines and tool bodies share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "edit_safety/idempotency.h"
#include "edit_safety/tee.h"

namespace tessarin::tools::edit {

enum class WriteSemantics { DryRun, AtomicWrite, Transactional };
std::string_view write_semantics_text(WriteSemantics semantics);

// A single-symbol edit's five lines; `anchor` is "{path}:{line}".
std::string format_edit_safety_footer(bool text_edit_safe, bool current_index, bool written, std::string_view anchor);
// A batch's six lines.
std::string format_batch_safety_footer(bool constrained, bool current_index, WriteSemantics semantics,
                                       std::string_view evidence);

// "{count} edit(s) across {file_count} file(s):\n" and each line after two
// blanks, each ending in a line feed.
std::string format_batch_summary(const std::vector<std::string>& lines, std::size_t file_count);

// Appends "\n{line}" when there is a line.
void append_line(std::string& text, const std::optional<std::string>& line);

// Empty for no snapshot, else a line feed and the note.
std::string tee_note_text(const edit_safety::TeeOutcome& outcome);

// What the idempotency gate handed over: a reservation, or nothing (no key,
// or a dry run).
using IdempotencyOutcome = std::optional<edit_safety::IdempotencyReservation>;
// Stores the finished answer; when that fails, the answer gets a warning
// line and still goes out.
void record_completed_replay(const IdempotencyOutcome& outcome, std::string& answer);
// Stores the error text; a failure to store it is dropped.
void record_failed_replay(const IdempotencyOutcome& outcome, std::string_view error_text);

// Removes "idempotency_key" from an object, if there.
nlohmann::ordered_json strip_idempotency_key(nlohmann::ordered_json object);

// `text` without its leading line feeds, as lines indented by two blanks,
// appended after a line feed to the first entry (or the only one).
void indent_list_lines(std::vector<std::string>& lines, std::string_view text);
// Two blanks and the item, for each index in order.
std::vector<std::string> indent_selected_lines(const std::vector<std::size_t>& indices,
                                               const std::vector<std::string>& items);

}  // namespace tessarin::tools::edit
