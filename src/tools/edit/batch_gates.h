// The steps batch_insert and batch_edit share around their engines.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "edit_safety/idempotency.h"
#include "edit_safety/trust/gate.h"
#include "tools/core/index_state.h"
#include "tools/core/tool_context.h"
#include "tools/edit/apply/answer.h"
#include "tools/edit/apply/batch_write.h"
#include "tools/edit/frame.h"
#include "tools/edit/idempotency_gate.h"

namespace tessarin::tools::edit_tools {

// The gates between the index state and the work, shared by the two batches
// that prepare their paths: the prepared root and source authority, the
// held trust warning and the reservation; or the whole answer.
struct BatchGates {
  BatchPreparation prep;
  std::optional<std::string> trust_warning;
  edit::IdempotencyOutcome reservation;
};

template <typename Input>
std::variant<BatchGates, std::string> pass_batch_gates(const ToolContext& server, const Input& input,
                                                       const std::vector<std::string>& paths) {
  bump_activity_counter(server, input.working_directory);
  if (auto refusal = edit_index_state_answer(server)) return *refusal;
  if (!server.shared_index) return index_not_loaded_message();
  auto prep = prepare_batch_edit_paths(server, paths);
  if (auto* refusal = std::get_if<std::string>(&prep)) return std::move(*refusal);
  BatchGates gates{std::move(std::get<BatchPreparation>(prep)), std::nullopt, std::nullopt};
  edit_safety::trust::TrustGateOutcome trust = edit_safety::trust::check_project_config_trust(gates.prep.root);
  if (trust.refused) return trust.message.value_or("");
  gates.trust_warning = std::move(trust.message);
  tools::edit_tools::IdempotencyGateOutcome gate = tools::edit_tools::idempotency_gate(gates.prep.root, input);
  if (gate.kind == tools::edit_tools::IdempotencyGateOutcome::Kind::Respond) return std::move(gate.text);
  gates.reservation = std::move(gate.reservation);
  return gates;
}

// A failed work's text as the answer: stored as the failed replay, or, when
// a retry may get past it, the key released instead.
inline std::string settle_failed_work(const edit::IdempotencyOutcome& reservation, const Error& error) {
  if (edit::is_retryable_batch_failure(error)) {
    if (reservation) edit_safety::abandon_idempotency_reservation(*reservation);
  } else {
    edit::record_failed_replay(reservation, error.message());
  }
  return error.message();
}

inline edit::WriteSemantics semantics_of(bool dry_run) {
  return dry_run ? edit::WriteSemantics::DryRun : edit::WriteSemantics::Transactional;
}

// Footer, summary, trust warning; stored as the completed replay.
inline std::string finish_batch(BatchGates& gates, bool dry_run, const std::string& evidence,
                                const std::vector<std::string>& lines, std::size_t files) {
  std::string answer = edit::format_batch_safety_footer(false, gates.prep.current, semantics_of(dry_run), evidence);
  answer += '\n';
  answer += edit::format_batch_summary(lines, files);
  edit::append_line(answer, gates.trust_warning);
  edit::record_completed_replay(gates.reservation, answer);
  return answer;
}

}  // namespace tessarin::tools::edit_tools
