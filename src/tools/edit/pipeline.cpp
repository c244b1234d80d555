/*
 * Takes a single-symbol edit from its first check to its final answer, with a SymbolEdit carrying
 * the state between steps. pass_symbol_gates fills the job with the locked target, reservation,
 * write route, indexed file and symbol; the tool then either previews through dry_run_answer or
 * calls write_symbol_edit and, on success, finish_symbol_edit. Once a key is reserved, every exit
 * must settle it: store the failure, abandon the key, or store the completed answer. The batch
 * tools' safety check shares the same language and inline-key rules but works without a job.
 */
#include "tools/edit/pipeline.h"

#include <limits>

#include <fmt/format.h>

#include "edit_safety/paths.h"
#include "edit_safety/trust/gate.h"
#include "hash/sha256.h"
#include "live_index/version/file_lookup.h"
#include "live_index/version/shared_index.h"
#include "tools/core/index_state.h"
#include "tools/edit/apply/target.h"
#include "tools/edit/apply/own_writes.h"
#include "tools/edit/apply/text_ops.h"
#include "tools/edit/apply/write.h"
#include "tools/edit/apply/write_lock.h"
#include "tools/edit/apply/write_route.h"
#include "tools/edit/frame.h"
#include "watcher/freshness.h"

namespace tessarin::tools::edit_tools {

namespace {

constexpr std::string_view kNoRoot = "Error: no repository root configured.";

// Dereferences shared_index unchecked, so callers need a server that has one. Each call reads the
// index as it is now; two calls around a write can return different records, and the older one
// stays valid while it is held.
std::shared_ptr<const live_index::IndexedFile> indexed_file(const ToolContext& server, const std::string& path) {
  return live_index::get_file(*live_index::load_live_index(*server.shared_index), path);
}

// A key of a TOML inline table shares its line with the table and its other
// keys: the structural tools work on lines, so they would take those too.
std::optional<std::string> inline_key_refusal(const live_index::IndexedFile& file, const parsing::SymbolRecord& symbol,
                                              std::string_view tool_name) {
  if (file.language != parsing::LanguageId::Toml || symbol.kind != parsing::SymbolKind::Key) return std::nullopt;
  const std::string_view text = file.content;
  // Steps back over blanks to see what precedes the key. In "t = { a = 1 }" the key a starts at 6,
  // i stops at 5 and finds "{", so it is refused; an indented key reaches the line start or offset
  // 0 and passes.
  std::size_t i = std::min<std::size_t>(symbol.byte_start, text.size());
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  if (i == 0 || text[i - 1] == '\n') return std::nullopt;
  return fmt::format(
      "{}: edit safety blocked\nKey `{}` is inside an inline table, on a line with other keys\nSuggested next step: "
      "edit the inline table as a whole, or use edit_within_symbol for scoped text replacements.",
      tool_name, symbol.name);
}

std::string_view label_of(EditSafety level) {
  return parsing::config_extractors::edit_safety_label(level).value_or("unrestricted");
}

}  // namespace

std::variant<EditTarget, std::string> resolve_edit_target(const ToolContext& server, const std::string& path) {
  // Read before the root: if the project switches in between, the guard gets the older generation
  // to compare, not a new one paired with an old root.
  const std::uint64_t generation = server.shared_index ? server.shared_index->project_generation.load() : 0;
  const std::optional<std::filesystem::path> root = current_repo_root(server);
  if (!root) return std::string(kNoRoot);
  Result<std::filesystem::path> resolved = edit_safety::resolve_edit_path(*root, path);
  if (!resolved.ok()) return fmt::format("Error: {}", resolved.error().message());
  // The lock is created before the freshness check and travels with the target, so the file stays
  // locked from that check until the job is gone.
  EditTarget target{*resolved, true, std::make_shared<edit::FileEditLock>(*resolved)};
  if (!server.shared_index) return target;
  const watcher::FreshnessOutcome outcome = watcher::freshness_guard(path, *resolved, server.shared_index, generation);
  switch (outcome.kind) {
    case watcher::FreshnessKind::Current: break;
    // A refreshed file is still editable; the flag only reaches the footer of the answer.
    case watcher::FreshnessKind::Refreshed: target.current = false; break;
    case watcher::FreshnessKind::Missing: return fmt::format("Error: file not found at {}", resolved->string());
    case watcher::FreshnessKind::StaleGeneration:
      return fmt::format("Error: session stale at {} — call index_folder to refresh repo_root", resolved->string());
    case watcher::FreshnessKind::ReadFailed:
      return fmt::format("Error: could not read {}: {}", resolved->string(), outcome.error);
  }
  return target;
}

// A config extractor speaks for its own language; for the rest the enumerator's position decides.
// A new enumerator placed before Elixir therefore gets structural edits unless it has an
// extractor.
EditSafety available_edit_safety(parsing::LanguageId language) {
  if (const auto* extractor = parsing::config_extractors::config_extractor_for(language)) {
    return extractor->edit_support();
  }
  // The sixteen programming languages come first in the enumeration; HTML,
  // CSS, SCSS and anything unknown allow scoped text edits only.
  return static_cast<std::uint8_t>(language) <= static_cast<std::uint8_t>(parsing::LanguageId::Elixir)
             ? EditSafety::StructuralEditSafe
             : EditSafety::TextEditSafe;
}

std::optional<std::string> check_edit_safety(parsing::LanguageId language, EditSafety required,
                                             std::string_view tool_name) {
  const EditSafety available = available_edit_safety(language);
  // Relies on EditSafety being ordered from weaker to stronger, so a language open to structural
  // edits also passes a text edit requirement.
  if (available >= required) return std::nullopt;
  std::string_view shown = edit::language_display_name(language);
  if (shown.empty()) shown = "unknown";
  const std::string_view advice =
      required == EditSafety::StructuralEditSafe
          ? "use edit_within_symbol for scoped text replacements, or the built-in Edit tool for raw text edits."
          : "use the built-in Edit tool for raw text edits in this file type.";
  return fmt::format(
      "{}: edit safety blocked\nRequired safety: {}\nAvailable safety: {}\nLanguage: {}\nSuggested next step: {}",
      tool_name, label_of(required), label_of(available), shown, advice);
}

std::optional<std::string> check_batch_edit_safety(const ToolContext& server, const std::string& path,
                                                   std::string_view name, std::optional<std::string_view> kind,
                                                   std::optional<std::uint32_t> symbol_line, std::string_view label,
                                                   EditSafety required, std::string_view tool_name) {
  const auto file = indexed_file(server, path);
  // No refusal does not mean the edit can work: a file missing from the index and a symbol that
  // does not resolve both pass this check.
  if (!file) return std::nullopt;
  auto refusal = check_edit_safety(file->language, required, tool_name);
  if (!refusal && required == EditSafety::StructuralEditSafe) {
    Result<edit::EditTarget> symbol = edit::resolve_symbol_for_edit(*file, name, kind, symbol_line);
    if (symbol.ok()) refusal = inline_key_refusal(*file, symbol->symbol, tool_name);
  }
  if (!refusal) return std::nullopt;
  // With the label "Edit 2: " the text opens "Edit 2: batch_edit: edit safety blocked".
  return fmt::format("{}{}", label, *refusal);
}

std::string fail_with_replay(const edit::IdempotencyOutcome& reservation, std::string text) {
  edit::record_failed_replay(reservation, text);
  return text;
}

std::string format_symbol_anchor(std::string_view path, std::uint32_t line) {
  const std::uint32_t shown = line == std::numeric_limits<std::uint32_t>::max() ? line : line + 1;
  return fmt::format("{}:{}", path, shown);
}

std::variant<SymbolEdit, std::string> pass_symbol_gates(
    const ToolContext& server, const SymbolAddress& address,
    const std::function<tools::edit_tools::IdempotencyGateOutcome(const std::filesystem::path&)>& idempotency) {
  if (auto refusal = edit_index_state_answer(server)) return *refusal;
  if (!server.shared_index) return index_not_loaded_message();
  // Only tests that the file is known. The record is not kept, because the freshness check below
  // may replace it; the one to edit is fetched after routing.
  if (!indexed_file(server, address.path)) return fmt::format("File not found: {}", address.path);

  auto target = resolve_edit_target(server, address.path);
  if (auto* refusal = std::get_if<std::string>(&target)) return std::move(*refusal);
  SymbolEdit job;
  job.target = std::move(std::get<EditTarget>(target));
  std::optional<std::filesystem::path> root = current_repo_root(server);
  if (!root) return std::string(kNoRoot);
  job.root = std::move(*root);

  // Trust comes before idempotency, so a refusal here leaves no key reserved. A message without a
  // refusal is kept as a warning for the end of the answer.
  edit_safety::trust::TrustGateOutcome trust = edit_safety::trust::check_project_config_trust(job.root);
  if (trust.refused) return trust.message.value_or("");
  job.trust_warning = std::move(trust.message);
  tools::edit_tools::IdempotencyGateOutcome gate = idempotency(job.root);
  if (gate.kind == tools::edit_tools::IdempotencyGateOutcome::Kind::Respond) return std::move(gate.text);
  job.reservation = std::move(gate.reservation);

  job.request = live_index::WriteRouteRequest{address.path, job.target.path, job.root, address.working_directory};
  // From here on a key may be reserved, so a plain return of an error would leave it hanging.
  Result<live_index::WriteRoute> route = edit::route_write_through_hooks(job.request);
  if (!route.ok()) return fail_with_replay(job.reservation, fmt::format("Error: {}", route.error().message()));
  job.route = std::move(*route);

  if (auto refusal = edit_index_state_answer(server)) {
    // No outcome to store, and a key left reserved would refuse every retry.
    if (job.reservation) edit_safety::abandon_idempotency_reservation(*job.reservation);
    return *refusal;
  }
  // This record's bytes are the base of the edit and of the write guard, so the tool must compute
  // its new content from job.file and not from a later lookup.
  job.file = indexed_file(server, address.path);
  if (!job.file) return fail_with_replay(job.reservation, fmt::format("File not found: {}", address.path));
  if (auto refusal = check_edit_safety(job.file->language, address.required, address.tool_name)) {
    return fail_with_replay(job.reservation, std::move(*refusal));
  }
  std::optional<std::string_view> kind;
  if (address.kind) kind = *address.kind;
  Result<edit::EditTarget> symbol = edit::resolve_symbol_for_edit(*job.file, address.name, kind, address.symbol_line);
  if (!symbol.ok()) return fail_with_replay(job.reservation, symbol.error().message());
  // Scoped text edits skip this test: they may change a key inside an inline table.
  if (address.required == EditSafety::StructuralEditSafe) {
    if (auto refusal = inline_key_refusal(*job.file, symbol->symbol, address.tool_name)) {
      return fail_with_replay(job.reservation, std::move(*refusal));
    }
  }
  job.symbol = std::move(symbol->symbol);
  job.anchor = format_symbol_anchor(address.path, job.symbol.line_start);
  return job;
}

std::string dry_run_answer(const SymbolEdit& job, bool text_edit_safe, std::string_view line) {
  // The third argument is false here and true in finish_symbol_edit: nothing has been written.
  std::string answer = edit::format_edit_safety_footer(text_edit_safe, job.target.current, false, job.anchor);
  answer += '\n';
  answer += line;
  edit::append_line(answer, job.trust_warning);
  return answer;
}

std::variant<edit_safety::TeeOutcome, std::string> write_symbol_edit(const ToolContext& server, SymbolEdit& job,
                                                                     std::string_view content) {
  const std::string& path = job.request.path;
  auto failed = [&](std::string_view reason) {
    return fail_with_replay(job.reservation, fmt::format("Error writing {}: {}", path, reason));
  };
  // The guard compares whole seconds, so a change made in the second of the
  // index's read only shows in the bytes.
  if (auto refusal = edit::binary_content_refusal(path, job.file->content, content)) {
    return failed(*refusal + "; nothing was written");
  }
  // Built from the indexed bytes the edit was computed from, so that a file changed since then is
  // not overwritten.
  Result<edit::WriteGuard> guard = edit::write_guard_for(job.route, job.root, path, job.file->content);
  if (!guard.ok()) return failed(guard.error().message());
  std::optional<Result<edit_safety::TeeOutcome>> tee;
  // Hashed before the write lock is taken, which keeps the locked stretch short.
  const std::string digest = hash::sha256_hex(content);
  {
    // Covers both the write and the re-index; the result sits in the optional outside so that it
    // outlives the lock.
    const edit::FileWriteLock lock(job.route.wrote_to);
    // The watcher sees the write before the re-index below is done: it
    // leaves these bytes to it rather than parsing the file once more.
    const live_index::OwnIndexing own(*server.shared_index, path, digest);
    tee.emplace(edit::atomic_write_with_tee(job.route.wrote_to, content, *guard));
    // A changed file was not written, but it shows that the index is behind, so it is re-indexed
    // as well.
    const bool changed = !tee->ok() && tee->error().message() == edit::kChangedOnDisk;
    // The disk's bytes go into the index before another writer looks.
    if (tee->ok() || changed)
      edit::reindex_after_write(*server.shared_index, job.route.wrote_to, path, job.file->language, job.file.get());
  }
  if (!tee->ok()) {
    const std::string& reason = tee->error().message();
    if (!edit::is_retryable_write_reason(reason)) return failed(reason);
    // A retry may succeed: the key is released rather than the failure kept.
    if (job.reservation) edit_safety::abandon_idempotency_reservation(*job.reservation);
    return fmt::format("Error writing {}: {}", path, reason);
  }
  edit::record_own_write(job.route.indexed_path, job.file->content_hash, digest);
  // job.file is still the record from before the write. The warning appears only when that one
  // parsed and the new one does not; a file that was already broken gives none.
  if (job.file->parse_status.state == live_index::ParseState::Parsed) {
    const auto now = indexed_file(server, path);
    if (now && now->parse_status.state != live_index::ParseState::Parsed)
      job.parse_warning = fmt::format("warning: the file no longer parses: {}", now->parse_status.message);
  }
  edit::notify_hooks_after_write(job.request, job.route.wrote_to);
  return std::move(**tee);
}

std::string finish_symbol_edit(SymbolEdit& job, bool text_edit_safe, std::string_view result) {
  std::string answer = edit::format_edit_safety_footer(text_edit_safe, job.target.current, true, job.anchor);
  answer += '\n';
  answer += result;
  edit::append_line(answer, job.parse_warning);
  edit::append_line(answer, job.trust_warning);
  // Stored last, so a replay repeats the footer, result and warnings in full; a line appended
  // after this call would be missing from it.
  edit::record_completed_replay(job.reservation, answer);
  return answer;
}

}  // namespace tessarin::tools::edit_tools
