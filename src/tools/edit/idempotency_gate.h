// The idempotency gate in front of each editing tool's work, and the two
// calls that store the tool's final answer for replay.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "edit_safety/idempotency.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools::edit_tools {

struct IdempotencyGateOutcome {
  enum class Kind : std::uint8_t {
    Proceed,   // no key, or a dry run: no reservation
    Respond,   // answer `text` as it is, do nothing else, store nothing
    Reserved,  // go on and finish `reservation` with the answer
  };
  Kind kind = Kind::Proceed;
  std::string text;
  std::optional<edit_safety::IdempotencyReservation> reservation;
};

// Removes "idempotency_key" from an object, returning it when it was there.
std::optional<nlohmann::ordered_json> strip_idempotency_key(nlohmann::ordered_json& object);

// The request of a tool: its input as forwarded, less the key.
nlohmann::ordered_json idempotency_request(const tools::ReplaceSymbolBodyInput& input);
nlohmann::ordered_json idempotency_request(const tools::InsertSymbolInput& input);
nlohmann::ordered_json idempotency_request(const tools::DeleteSymbolInput& input);
nlohmann::ordered_json idempotency_request(const tools::EditWithinSymbolInput& input);
nlohmann::ordered_json idempotency_request(const tools::BatchEditInput& input);
nlohmann::ordered_json idempotency_request(const tools::BatchRenameInput& input);
nlohmann::ordered_json idempotency_request(const tools::BatchInsertInput& input);

// One instance per tool; the tool name in the request hash is the tool's own.
// `root` is the root the tool resolved, the one its trust gate was given.
IdempotencyGateOutcome idempotency_gate(const std::filesystem::path& root, const tools::ReplaceSymbolBodyInput& input);
IdempotencyGateOutcome idempotency_gate(const std::filesystem::path& root, const tools::InsertSymbolInput& input);
IdempotencyGateOutcome idempotency_gate(const std::filesystem::path& root, const tools::DeleteSymbolInput& input);
IdempotencyGateOutcome idempotency_gate(const std::filesystem::path& root, const tools::EditWithinSymbolInput& input);
IdempotencyGateOutcome idempotency_gate(const std::filesystem::path& root, const tools::BatchEditInput& input);
IdempotencyGateOutcome idempotency_gate(const std::filesystem::path& root, const tools::BatchRenameInput& input);
IdempotencyGateOutcome idempotency_gate(const std::filesystem::path& root, const tools::BatchInsertInput& input);

// Stores the success answer as Completed. When that fails the answer gains
// "\nIdempotency warning: failed to store replay result: {}". Without a
// reservation nothing happens.
void record_completed_replay(const std::optional<edit_safety::IdempotencyReservation>& reservation,
                             std::string& answer);
// Stores a failure text as Failed; a failure to store is dropped.
void record_failed_replay(const std::optional<edit_safety::IdempotencyReservation>& reservation,
                          const std::string& error_text);

}  // namespace tessarin::tools::edit_tools
