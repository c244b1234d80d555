// The pipeline the four single-symbol tools share between the frame and
// their own text operation: the target file and its freshness, the trust and
// idempotency gates, the write route, a second look at the index, the
// edit-safety gate, symbol resolution, and at the end the guarded write with
// its re-index and the footer that opens every answer.
//
// A tool body's local run, in full:
//
//   bump_activity_counter(server, input.working_directory);
//   auto passed = pass_symbol_gates(server, input, "delete_symbol", EditSafety::StructuralEditSafe);
//   if (auto* answer = std::get_if<std::string>(&passed)) return std::move(*answer);
//   SymbolEdit& job = std::get<SymbolEdit>(passed);
//   ... dry run: dry_run_answer(job, false, line); failures: fail_with_replay(job.reservation, text)
//   auto written = write_symbol_edit(server, job, new_content);
//   ... finish_symbol_edit(job, false, result_line + notes)
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "live_index/version/feature_hooks.h"
#include "live_index/version/store.h"
#include "parsing/config_extractors/mod.h"
#include "parsing/model.h"
#include "tools/core/tool_context.h"
#include "tools/edit/apply/answer.h"
#include "tools/edit/apply/write_lock.h"
#include "tools/edit/idempotency_gate.h"

namespace tessarin::tools::edit_tools {

using parsing::config_extractors::EditSafety;

struct EditTarget {
  std::filesystem::path path;  // resolved inside the repository root
  bool current = true;         // false when the guard re-read the file first
  // Taken before the freshness guard and held to the end of the edit, so the
  // entry the edit is computed from is the one the last edit wrote.
  std::shared_ptr<edit::FileEditLock> lock;
};

// The root, the path inside it, its edit lock and the freshness guard, or
// the whole answer:
// "Error: no repository root configured.", "Error: {resolver}", "Error: file
// not found at {path}", "Error: session stale at {path} — call index_folder
// to refresh repo_root" or "Error: could not read {path}: {error}".
std::variant<EditTarget, std::string> resolve_edit_target(const ToolContext& server, const std::string& path);

// The level a file of this language allows; the configuration formats' own
// extractors are asked every time.
EditSafety available_edit_safety(parsing::LanguageId language);
// None when the file allows what the tool needs, else the five-line refusal.
std::optional<std::string> check_edit_safety(parsing::LanguageId language, EditSafety required,
                                             std::string_view tool_name);
// The same check for a batch's edit of symbol `name` in `path` (and, for a
// structural edit, that it is no key of a TOML inline table), the refusal
// after `label` ("Edit 2: ", "Target a.json: "); none for a file or symbol
// the index does not hold (the batch's own lookup answers that).
std::optional<std::string> check_batch_edit_safety(const ToolContext& server, const std::string& path,
                                                   std::string_view name, std::optional<std::string_view> kind,
                                                   std::optional<std::uint32_t> symbol_line, std::string_view label,
                                                   EditSafety required, std::string_view tool_name);

// Stores `text` as the reservation's failed outcome (nothing without one)
// and gives it back as the answer.
std::string fail_with_replay(const edit::IdempotencyOutcome& reservation, std::string text);

// "{path}:{line + 1}", the addition saturating.
std::string format_symbol_anchor(std::string_view path, std::uint32_t line);

// What the gates hand to a tool's own operation.
struct SymbolEdit {
  std::filesystem::path root;
  EditTarget target;
  std::optional<std::string> trust_warning;
  edit::IdempotencyOutcome reservation;
  live_index::WriteRouteRequest request;
  live_index::WriteRoute route;
  std::shared_ptr<const live_index::IndexedFile> file;  // the copy the edit is computed on
  parsing::SymbolRecord symbol;
  std::string anchor;
  // Set by the write when the file parsed before it and no longer does.
  std::optional<std::string> parse_warning;
};

// The fields every single-symbol input carries, as the gates read them.
struct SymbolAddress {
  std::string_view tool_name;
  EditSafety required = EditSafety::StructuralEditSafe;
  const std::string& path;
  const std::string& name;
  const std::optional<std::string>& kind;
  std::optional<std::uint32_t> symbol_line;
  const std::optional<std::string>& working_directory;
};

// The index state, the file, the target, root, trust and idempotency gates,
// the write route, the second look, edit safety and the symbol; or the
// whole answer. `idempotency` is the tool's gate over its own input.
std::variant<SymbolEdit, std::string> pass_symbol_gates(
    const ToolContext& server, const SymbolAddress& address,
    const std::function<tools::edit_tools::IdempotencyGateOutcome(const std::filesystem::path&)>& idempotency);

template <typename Input>
std::variant<SymbolEdit, std::string> pass_symbol_gates(const ToolContext& server, const Input& input,
                                                        std::string_view tool_name, EditSafety required) {
  const SymbolAddress address{tool_name,   required,          input.path,
                              input.name,  input.kind,        input.symbol_line,
                              input.working_directory};
  return pass_symbol_gates(server, address, [&input](const std::filesystem::path& root) {
    return tools::edit_tools::idempotency_gate(root, input);
  });
}

// Footer, "\n", the tool's dry-run line and the trust warning; nothing is
// stored.
std::string dry_run_answer(const SymbolEdit& job, bool text_edit_safe, std::string_view line);

// Writes `content` where the route points, after the tee snapshot, then
// re-indexes the file and tells the hooks. An unrouted write holds to the
// bytes the edit was computed from. A file that parsed before and does not
// in its re-indexed entry sets the job's parse warning "warning: the file no
// longer parses: {outcome}". On failure the answer "Error writing
// {path}: {reason}", stored as failed; when the disk had moved on, the file
// is re-indexed instead and the key released so the call can be sent again.
std::variant<edit_safety::TeeOutcome, std::string> write_symbol_edit(const ToolContext& server, SymbolEdit& job,
                                                                     std::string_view content);

// Footer, "\n", `result` (the result line and its notes), the parse warning
// and the trust warning; stored as the completed outcome.
std::string finish_symbol_edit(SymbolEdit& job, bool text_edit_safe, std::string_view result);

}  // namespace tessarin::tools::edit_tools
