// The six workflow prompts: definitions for prompts/list, argument decoding
// and the plan texts for prompts/get. Pure: they read only the project name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessarin::mcp::prompts {

struct CodeReviewPromptInput {
  std::optional<std::string> path;
  std::optional<std::string> focus;
};
struct ArchitectureMapPromptInput {
  std::optional<std::string> area;
};
struct FailureTriagePromptInput {
  std::string symptom;
  std::optional<std::string> path;
};
struct OnboardPromptInput {
  std::optional<std::string> area;
};
struct RefactorPromptInput {
  std::string goal;
  std::optional<std::string> target;
};
struct DebugPromptInput {
  std::string error;
  std::optional<std::string> path;
};

// A prompt's name, its catalogue description and its argument fields in
// declaration order.
struct PromptArgumentField {
  std::string_view name;
  bool required;
  std::string_view description;  // empty: none
};
struct PromptSpec {
  std::string_view name;
  std::string_view description;
  std::vector<PromptArgumentField> fields;
};

// The six prompts in registration order.
const std::vector<PromptSpec>& prompt_specs();

// The MCP prompt object: "name", "description", "arguments" (sorted by
// argument name; absent when the record has no fields).
nlohmann::ordered_json prompt_definition(const PromptSpec& spec);

// The handlers: the GetPromptResult ("description", "messages").
nlohmann::ordered_json build_code_review_prompt(std::string_view project_name, const CodeReviewPromptInput& in);
nlohmann::ordered_json build_architecture_map_prompt(std::string_view project_name,
                                                     const ArchitectureMapPromptInput& in);
nlohmann::ordered_json build_failure_triage_prompt(std::string_view project_name, const FailureTriagePromptInput& in);
nlohmann::ordered_json build_onboard_prompt(std::string_view project_name, const OnboardPromptInput& in);
nlohmann::ordered_json build_refactor_prompt(std::string_view project_name, const RefactorPromptInput& in);
nlohmann::ordered_json build_debug_prompt(std::string_view project_name, const DebugPromptInput& in);

// Route stage of a prompt: decodes `arguments` (absent = empty object) and
// runs the handler. The error is the -32602 message. An unknown name is
// the caller's business and yields std::nullopt.
using PromptOutcome = std::variant<nlohmann::ordered_json, std::string>;
std::optional<PromptOutcome> get_prompt(std::string_view name, std::string_view project_name,
                                        const std::optional<nlohmann::ordered_json>& arguments);

}  // namespace tessarin::mcp::prompts
