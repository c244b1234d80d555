// Resource links that prompts attach, and the fixed resources they point at.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessarin::mcp {

struct FixedResource {
  std::string_view uri;
  std::string_view name;
  std::string_view title;
  std::string_view description;
};

// The four fixed resources in listing order.
const std::array<FixedResource, 4>& fixed_resources();
const FixedResource& repo_health_resource();
const FixedResource& repo_outline_resource();
const FixedResource& repo_map_resource();
const FixedResource& repo_changes_uncommitted_resource();

// A "resource_link" content block with mimeType "text/markdown".
nlohmann::ordered_json markdown_resource_link(std::string_view uri, std::string_view name, std::string_view title,
                                              std::string_view description);
nlohmann::ordered_json markdown_resource_link(const FixedResource& r);

// The file-context link for a path, with max_tokens 200.
nlohmann::ordered_json file_context_resource_link(std::string_view path);

// application/x-www-form-urlencoded serialisation of one name or value.
std::string form_urlencode(std::string_view s);

}  // namespace tessarin::mcp
