// What clients see of the 32 tools: name, description, behaviour hints and
// input schema, in registration order.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/core/tool_catalogue.h"

namespace tessarin::tools {

struct ToolDeclaration {
  std::string_view name;
  std::string_view description;
  HintGroup hints;
  std::shared_ptr<const nlohmann::json> (*input_schema)();
  // Reads a call's arguments (absent = empty object) into the input record;
  // nullptr for tools without one.
  std::optional<record::json::ReadError> (*read_arguments)(const std::optional<nlohmann::ordered_json>& arguments);
};

const std::vector<ToolDeclaration>& tool_declarations();
const ToolDeclaration* find_tool_declaration(std::string_view name);

// Adds the hidden "include_tests" flag to a generated schema.
void add_include_tests_property(nlohmann::json& schema);

}  // namespace tessarin::tools
