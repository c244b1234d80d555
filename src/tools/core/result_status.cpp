/*
 * Classifies a tool's answer by its wording and wraps the text in the JSON result. Each classifier
 * tries the shared index rules first, then its own; the first hit decides, and a text that hits
 * nothing counts as found. Ordinary and edit results carry their status under _meta, and a plain
 * form carries none. The rules depend on the exact answer texts, so rewording an answer means
 * checking its rule too.
 */
#include "tools/core/result_status.h"

namespace tessarin::tools::result_status {

namespace {

// substr cuts at the end of the text, so a text shorter than the literal compares unequal instead
// of reading past its end.
bool begins(std::string_view t, std::string_view lit) { return t.substr(0, lit.size()) == lit; }
bool contains(std::string_view t, std::string_view lit) { return t.find(lit) != std::string_view::npos; }

// The first three literals are openings of the messages in index_state.cpp. If one of those
// messages opened differently, its answer would no longer be caught here.
const Rule kIndexRules[] = {
    {Rule::Match::BeginsWith, "Index not loaded.", OutcomeClass::InternalFailure},
    {Rule::Match::BeginsWith, "Index is loading", OutcomeClass::InternalFailure},
    {Rule::Match::BeginsWith, "Index is verifying", OutcomeClass::InternalFailure},
    {Rule::Match::BeginsWith, "Index degraded:", OutcomeClass::InternalFailure},
};

// The index rules go in front, so an index that is not ready is recognised before a tool's own
// rules are tried.
std::vector<Rule> with_index_rules(std::initializer_list<Rule> rest) {
  std::vector<Rule> out(std::begin(kIndexRules), std::end(kIndexRules));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

using M = Rule::Match;
using O = OutcomeClass;

}  // namespace

// Without a default case the compiler can warn about a class that has no text. The last return
// serves values outside the enumeration.
std::string_view wire_text(OutcomeClass c) {
  switch (c) {
    case O::Found: return "found";
    case O::NotFound: return "not_found";
    case O::Ambiguous: return "ambiguous";
    case O::InvalidRequest: return "invalid_request";
    case O::EmptyResult: return "empty_result";
    case O::InternalFailure: return "internal_failure";
  }
  return "found";
}

nlohmann::ordered_json result_status_json(OutcomeClass c) {
  // ordered_json keeps insertion order, so the order of these assignments is the order in the
  // output.
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  s["contract_version"] = kContractVersion;
  s["outcome_class"] = std::string(wire_text(c));
  return s;
}

namespace {
nlohmann::ordered_json text_content(std::string text) {
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  return nlohmann::ordered_json::array({std::move(item)});
}
}  // namespace

// isError and the status block are derived from the same class, so they cannot drift apart.
nlohmann::ordered_json tool_result_with_status(std::string text, OutcomeClass c) {
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["content"] = text_content(std::move(text));
  r["isError"] = is_error_class(c);
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta[kResultStatusMetaKey] = result_status_json(c);
  r["_meta"] = std::move(meta);
  return r;
}

// For answers without a class: isError is false whatever the text says.
nlohmann::ordered_json plain_text_result(std::string text) {
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["content"] = text_content(std::move(text));
  r["isError"] = false;
  return r;
}

std::string_view edit_status_text(EditStatus s) {
  switch (s) {
    case EditStatus::Success: return "success";
    case EditStatus::DryRunSuccess: return "dry_run_success";
    case EditStatus::NotFound: return "not_found";
    case EditStatus::Ambiguous: return "ambiguous";
    case EditStatus::InvalidRequest: return "invalid_request";
    case EditStatus::InternalFailure: return "internal_failure";
  }
  return "success";
}

// A dry run and a real edit both become Found; only the separate `status` member tells them apart.
OutcomeClass outcome_class_of(EditStatus s) {
  switch (s) {
    case EditStatus::Success:
    case EditStatus::DryRunSuccess: return O::Found;
    case EditStatus::NotFound: return O::NotFound;
    case EditStatus::Ambiguous: return O::Ambiguous;
    case EditStatus::InvalidRequest: return O::InvalidRequest;
    case EditStatus::InternalFailure: return O::InternalFailure;
  }
  return O::Found;
}

// The overall status is the caller's and is not derived from the operations. Without operations,
// the `operations` member is left out rather than written as an empty array.
nlohmann::ordered_json build_edit_result_envelope(std::string text, EditStatus status,
                                                  const std::vector<EditOperationOutcome>& operations) {
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  s["contract_version"] = kContractVersion;
  if (!operations.empty()) {
    nlohmann::ordered_json ops = nlohmann::ordered_json::array();
    for (const EditOperationOutcome& op : operations) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      o["operation_index"] = op.operation_index;
      o["outcome_class"] = std::string(wire_text(outcome_class_of(op.status)));
      o["status"] = std::string(edit_status_text(op.status));
      ops.push_back(std::move(o));
    }
    s["operations"] = std::move(ops);
  }
  s["outcome_class"] = std::string(wire_text(outcome_class_of(status)));
  s["status"] = std::string(edit_status_text(status));
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["content"] = text_content(std::move(text));
  // Depends on the declared order of EditStatus: InvalidRequest and whatever ranks after it are
  // errors. A new enumerator has to be placed with this in mind.
  r["isError"] = status >= EditStatus::InvalidRequest;
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta[kResultStatusMetaKey] = std::move(s);
  r["_meta"] = std::move(meta);
  return r;
}

// Strips the mode header line: with such a header above "int x;", the result is "int x;". A text
// without the opening mark, or with no closing mark after it, comes back whole.
std::string_view file_content_body(std::string_view text) {
  static constexpr std::string_view kOpen = "\u2500\u2500 mode: ";
  static constexpr std::string_view kClose = " \u2500\u2500\n";
  if (!begins(text, kOpen)) return text;
  auto rest = text.substr(kOpen.size());
  // The first closing mark ends the header, so the same characters further down stay part of the
  // body.
  auto at = rest.find(kClose);
  if (at == std::string_view::npos) return text;
  return rest.substr(at + kClose.size());
}

// Rules are tried in table order and the first hit ends the search, so narrower rules belong
// before wider ones. on_body has an effect only when body_rules_use_mode_header is set; otherwise
// body and text are the same.
OutcomeClass classify(std::string_view text, const std::vector<Rule>& rules, bool body_rules_use_mode_header) {
  std::string_view body = body_rules_use_mode_header ? file_content_body(text) : text;
  for (const auto& r : rules) {
    std::string_view t = r.on_body ? body : text;
    bool hit = false;
    switch (r.match) {
      case M::BeginsWith:
        // also_contains is honoured for this kind of match alone. It makes "Chunk 9 out of range
        // for a.c" a refusal, while a text that merely opens with "Chunk " is not.
        hit = begins(t, r.literal) && (r.also_contains.empty() || contains(t, r.also_contains));
        break;
      case M::Contains:
        hit = contains(t, r.literal);
        break;
      case M::BeginsWithApostropheAndContains:
        // For answers that open with a quoted name, as in "'a.c' not found in git history": the
        // name varies, so only the quote and the later words can be tested.
        hit = begins(t, "'") && contains(t, r.literal);
        break;
    }
    if (hit) return r.outcome;
  }
  return O::Found;
}

// The blank after "No symbol" matters: it keeps "No symbols matching" from hitting that rule. The
// table is built on the first call and shared by later ones.
OutcomeClass classify_get_symbol(std::string_view text) {
  static const auto rules = with_index_rules({
      {M::BeginsWith, "Error:", O::InvalidRequest},
      {M::BeginsWith, "Ambiguous:", O::Ambiguous},
      {M::BeginsWith, "File not found:", O::NotFound},
      {M::BeginsWith, "No symbol ", O::NotFound},
  });
  return classify(text, rules);
}

OutcomeClass classify_get_symbol_context(std::string_view text) {
  // The quote is part of the two "Symbol" literals, so they do not catch "Symbol not found in ",
  // which has its own rule.
  static const auto rules = with_index_rules({
      {M::BeginsWith, "Error:", O::InvalidRequest},
      {M::BeginsWith, "Ambiguous symbol selector", O::Ambiguous},
      {M::BeginsWith, "Ambiguous:", O::Ambiguous},
      {M::BeginsWith, "Symbol \"", O::NotFound},
      {M::BeginsWith, "Symbol '", O::NotFound},
      // The lookup answers of bundle and trace and the references' resolution texts.
      {M::BeginsWith, "File not found:", O::NotFound},
      {M::BeginsWith, "Symbol not found in ", O::NotFound},
      {M::BeginsWith, "No symbol ", O::NotFound},
  });
  return classify(text, rules);
}

// Works in two passes: refusals given before a view was made are sought in the whole text, then
// the views' own refusals in the text below the mode header.
OutcomeClass classify_get_file_content(std::string_view text, std::string_view path) {
  static const auto before_views = with_index_rules({
      {M::BeginsWith, "Daemon proxy serialization failed:", O::InternalFailure},
      {M::BeginsWith, "Invalid get_file_content request:", O::InvalidRequest},
      {M::BeginsWith, "mode=", O::InvalidRequest},
      {M::BeginsWith, "Path is outside the repository root:", O::InvalidRequest},
      {M::BeginsWith, "Unknown mode '", O::InvalidRequest},
      {M::BeginsWith, "mode 'search' is not yet implemented", O::InvalidRequest},
  });
  // The views' own refusals; a file that merely mentions one of these texts
  // is still found. An error is "{path} [error: ...]", header or not.
  static const std::vector<Rule> on_body = {
      {M::BeginsWith, "Chunk ", O::InvalidRequest, true, " out of range for "},
      {M::BeginsWith, "Ambiguous symbol selector", O::Ambiguous, true},
      {M::BeginsWith, "File not found:", O::NotFound, true},
      {M::BeginsWith, "No symbol ", O::NotFound, true},
      {M::BeginsWith, "Symbol not found in ", O::NotFound, true},
      {M::BeginsWith, "No matches for '", O::NotFound, true},
      {M::BeginsWith, "Match occurrence ", O::NotFound, true},
  };
  // Found can stand for "no rule hit" here because no rule in before_views has Found as its
  // outcome.
  if (const OutcomeClass c = classify(text, before_views); c != O::Found) return c;
  const std::string_view body = file_content_body(text);
  // With path "a.c", a body opening with "a.c [error: " is a refusal. An empty path is skipped, as
  // it would reduce the test to the " [error: " part alone.
  if (!path.empty() && begins(body, path) && begins(body.substr(path.size()), " [error: ")) return O::InvalidRequest;
  return classify(text, on_body, true);
}

// A search that matches nothing is an empty result, not a missing target as in
// classify_get_symbol.
OutcomeClass classify_search_symbols(std::string_view text) {
  static const auto rules = with_index_rules({
      {M::BeginsWith, "search_symbols requires", O::InvalidRequest},
      {M::BeginsWith, "No symbols matching", O::EmptyResult},
  });
  return classify(text, rules);
}

// All rules test the opening, so hits that quote such a phrase further down are still classed as
// found.
OutcomeClass classify_search_text(std::string_view text) {
  static const auto rules = with_index_rules({
      {M::BeginsWith, "Error:", O::InvalidRequest},
      {M::BeginsWith, "Regex search requires", O::InvalidRequest},
      {M::BeginsWith, "Search requires", O::InvalidRequest},
      {M::BeginsWith, "Invalid regex", O::InvalidRequest},
      {M::BeginsWith, "Invalid glob", O::InvalidRequest},
      {M::BeginsWith, "whole_word is not supported", O::InvalidRequest},
      {M::BeginsWith, "No matches", O::EmptyResult},
      {M::BeginsWith, "No AST matches", O::EmptyResult},
  });
  return classify(text, rules);
}

// The ambiguity rule searches the whole text and stands before the not-found rules, so an answer
// that matches both counts as ambiguous.
OutcomeClass classify_search_files(std::string_view text) {
  static const auto rules = with_index_rules({
      {M::BeginsWith, "Path search requires", O::InvalidRequest},
      {M::BeginsWith, "Path hint must not be empty", O::InvalidRequest},
      {M::BeginsWith, "search_files", O::InvalidRequest},
      {M::Contains, "Ambiguous path hint", O::Ambiguous},
      {M::BeginsWith, "No indexed source files matching", O::NotFound},
      {M::BeginsWith, "No indexed source path matched", O::NotFound},
      {M::BeginsWith, "No git history found", O::NotFound},
      {M::BeginsWithApostropheAndContains, "not found in git history", O::NotFound},
      {M::BeginsWith, "No high-confidence co-change data", O::EmptyResult},
  });
  return classify(text, rules);
}

// Order matters for the undefined-symbol rule: an answer that opens with "No references found" but
// also says the symbol is not defined in the project is NotFound, not EmptyResult.
OutcomeClass classify_find_references(std::string_view text) {
  static const auto rules = with_index_rules({
      {M::BeginsWith, "Ambiguous symbol selector", O::Ambiguous},
      {M::BeginsWith, "File not found:", O::NotFound},
      {M::BeginsWith, "Symbol not found", O::NotFound},
      {M::Contains, "this symbol is not defined in the indexed project", O::NotFound},
      {M::BeginsWith, "No references found", O::EmptyResult},
      {M::BeginsWith, "No implementations found", O::EmptyResult},
  });
  return classify(text, rules);
}

}  // namespace tessarin::tools::result_status
