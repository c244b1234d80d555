/*
 * Decides whether an edit goes on, is answered at once, or goes on while holding a reserved key,
 * and later stores the edit's final text under that key. The gate serialises the input, takes the
 * key out and hands both to reserve_or_replay, whose three outcomes it maps to a Kind. The
 * reservation it returns carries the dirs, key and request hash that the two record functions need
 * to store the answer.
 */
#include "tools/edit/idempotency_gate.h"

#include <exception>

#include "record/input_record.h"

namespace fs = std::filesystem;

namespace tessarin::tools::edit_tools {
namespace {

// A throw from write_record passes through to the caller here; gate serialises for itself so that
// it can turn the same throw into an answer.
template <typename Input>
nlohmann::ordered_json request_of(const Input& input) {
  nlohmann::ordered_json value = record::input::write_record(input);
  strip_idempotency_key(value);
  return value;
}

template <typename Input>
IdempotencyGateOutcome gate(const fs::path& root, const char* tool, const Input& input) {
  IdempotencyGateOutcome out;
  // A dry run leaves before the key is looked at, so it neither reserves the key nor gets a stored
  // answer back.
  if (input.dry_run.value_or(false) || !input.idempotency_key) return out;
  nlohmann::ordered_json value;
  try {
    value = record::input::write_record(input);
  } catch (const std::exception& e) {
    out.kind = IdempotencyGateOutcome::Kind::Respond;
    out.text = edit_safety::format_idempotency_error(edit_safety::IdempotencyError::json(e.what()));
    return out;
  }
  // The key travels as its own argument, so the value describes the edit alone.
  if (value.is_object()) strip_idempotency_key(value);
  auto outcome = edit_safety::reserve_or_replay(root, tool, *input.idempotency_key, value);
  if (auto* r = std::get_if<edit_safety::IdempotencyReservation>(&outcome)) {
    out.kind = IdempotencyGateOutcome::Kind::Reserved;
    out.reservation = std::move(*r);
  } else if (auto* replay = std::get_if<edit_safety::IdempotencyReplay>(&outcome)) {
    out.kind = IdempotencyGateOutcome::Kind::Respond;
    out.text = std::move(replay->text);
  } else {
    out.kind = IdempotencyGateOutcome::Kind::Respond;
    out.text = edit_safety::format_idempotency_error(std::get<edit_safety::IdempotencyError>(outcome));
  }
  return out;
}

}  // namespace

std::optional<nlohmann::ordered_json> strip_idempotency_key(nlohmann::ordered_json& object) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find("idempotency_key");
  if (it == object.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element and invalidates the iterator.
  nlohmann::ordered_json key = std::move(*it);
  object.erase(it);
  return key;
}

// The name goes into reserve_or_replay as the tool, so each line below must pair an input type
// with its own tool's name.
#define TESSARIN_EDIT_GATE(Input, name)                                                               \
  nlohmann::ordered_json idempotency_request(const tools::Input& input) { return request_of(input); } \
  IdempotencyGateOutcome idempotency_gate(const fs::path& root, const tools::Input& input) {          \
    return gate(root, name, input);                                                                   \
  }

TESSARIN_EDIT_GATE(ReplaceSymbolBodyInput, "replace_symbol_body")
TESSARIN_EDIT_GATE(InsertSymbolInput, "insert_symbol")
TESSARIN_EDIT_GATE(DeleteSymbolInput, "delete_symbol")
TESSARIN_EDIT_GATE(EditWithinSymbolInput, "edit_within_symbol")
TESSARIN_EDIT_GATE(BatchEditInput, "batch_edit")
TESSARIN_EDIT_GATE(BatchRenameInput, "batch_rename")
TESSARIN_EDIT_GATE(BatchInsertInput, "batch_insert")

#undef TESSARIN_EDIT_GATE

void record_completed_replay(const std::optional<edit_safety::IdempotencyReservation>& reservation,
                             std::string& answer) {
  if (!reservation) return;
  auto done = edit_safety::complete_idempotency_record(reservation->dirs, reservation->key, reservation->request_hash,
                                                       edit_safety::ReplayStatus::Completed, answer);
  // The edit is already done, so a failed store only adds a line to the answer and does not turn
  // it into an error.
  if (!done) answer += "\nIdempotency warning: failed to store replay result: " + done.error().text();
}

void record_failed_replay(const std::optional<edit_safety::IdempotencyReservation>& reservation,
                          const std::string& error_text) {
  if (!reservation) return;
  (void)edit_safety::complete_idempotency_record(reservation->dirs, reservation->key, reservation->request_hash,
                                                 edit_safety::ReplayStatus::Failed, error_text);
}

}  // namespace tessarin::tools::edit_tools
