// The machine-readable status that ten tools attach to their answer: the
// outcome class derived from the answer text by each tool's ordered rules,
// wrapped with the contract version under "_meta"."tessarin/result_status".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/outcome_class.h"

namespace tessarin::tools::result_status {

using analytics::OutcomeClass;

inline constexpr const char* kResultStatusMetaKey = "tessarin/result_status";
inline constexpr std::uint32_t kContractVersion = 1;

std::string_view wire_text(OutcomeClass c);
using analytics::is_error_class;

// {"contract_version": 1, "outcome_class": "<wire>"}.
nlohmann::ordered_json result_status_json(OutcomeClass c);

// The CallToolResult with one text item, "isError" by class, and the status
// under "_meta".
nlohmann::ordered_json tool_result_with_status(std::string text, OutcomeClass c);
// A plain successful text result: one text item, "isError" false.
nlohmann::ordered_json plain_text_result(std::string text);

// The status of one edit call; the code fixes its outcome class.
enum class EditStatus : std::uint8_t {
  Success = 0,
  DryRunSuccess = 1,
  NotFound = 2,
  Ambiguous = 3,
  InvalidRequest = 4,
  InternalFailure = 5,
};
std::string_view edit_status_text(EditStatus s);
OutcomeClass outcome_class_of(EditStatus s);

// One entry of an edit envelope's operation list (1-based index).
struct EditOperationOutcome {
  std::uint64_t operation_index = 0;
  EditStatus status = EditStatus::Success;
  bool operator==(const EditOperationOutcome&) const = default;
};

// The edit tools' result: one text item, "isError" for codes 4 and 5, and
// under "_meta" the envelope {"contract_version", ["operations"],
// "outcome_class", "status"} ("operations" only when there are any).
nlohmann::ordered_json build_edit_result_envelope(std::string text, EditStatus status,
                                                  const std::vector<EditOperationOutcome>& operations);

// One classification rule: begins-with or contains a literal; the
// get_file_content rules may look at the answer's body instead.
struct Rule {
  enum class Match : std::uint8_t { BeginsWith, Contains, BeginsWithApostropheAndContains };
  Match match;
  std::string_view literal;
  OutcomeClass outcome;
  bool on_body = false;
  // Only for the "Chunk ... out of range for" rule: both must hold.
  std::string_view also_contains = {};
};

// First matching rule wins; no match is Found. The three "Index ..." rules
// come first in every table.
OutcomeClass classify(std::string_view text, const std::vector<Rule>& rules, bool body_rules_use_mode_header = false);

OutcomeClass classify_get_symbol(std::string_view text);
OutcomeClass classify_get_symbol_context(std::string_view text);
// `path` is the normalised path of the call: an error line of the views
// begins with it.
OutcomeClass classify_get_file_content(std::string_view text, std::string_view path);
OutcomeClass classify_search_symbols(std::string_view text);
OutcomeClass classify_search_text(std::string_view text);
OutcomeClass classify_search_files(std::string_view text);
OutcomeClass classify_find_references(std::string_view text);

// The body of a get_file_content answer: what follows the closing of a
// leading "── mode: … ──\n" header, else the whole text.
std::string_view file_content_body(std::string_view text);

}  // namespace tessarin::tools::result_status
