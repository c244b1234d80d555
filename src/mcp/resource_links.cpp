/*
 * Turns resource descriptions into JSON link blocks, either from a fixed four-row table or from a
 * file path encoded into a query URI. Both routes end in the four-argument markdown_resource_link,
 * so the block's shape is set in one place. The table is the only shared state and is constant
 * once built.
 */
#include "mcp/resource_links.h"

namespace tessarin::mcp {

const std::array<FixedResource, 4>& fixed_resources() {
  static const std::array<FixedResource, 4> kResources = {{
      {"tessarin://repo/health", "repo-health", "Repository health",
       "Live health report for the current project runtime."},
      {"tessarin://repo/outline", "repo-outline", "Repository outline",
       "Compact file-level outline for the current project."},
      {"tessarin://repo/map", "repo-map", "Repository map",
       "Compact directory and symbol map for the current project."},
      {"tessarin://repo/changes/uncommitted", "repo-changes-uncommitted", "Uncommitted changes",
       "Changed files in the current worktree."},
  }};
  return kResources;
}

// These accessors pick rows by position, so reordering the table in fixed_resources() would
// silently make them return a different resource.
const FixedResource& repo_health_resource() { return fixed_resources()[0]; }
const FixedResource& repo_outline_resource() { return fixed_resources()[1]; }
const FixedResource& repo_map_resource() { return fixed_resources()[2]; }
const FixedResource& repo_changes_uncommitted_resource() { return fixed_resources()[3]; }

nlohmann::ordered_json markdown_resource_link(std::string_view uri, std::string_view name, std::string_view title,
                                              std::string_view description) {
  nlohmann::ordered_json link = nlohmann::ordered_json::object();
  link["type"] = "resource_link";
  link["uri"] = std::string(uri);
  link["name"] = std::string(name);
  link["title"] = std::string(title);
  link["description"] = std::string(description);
  link["mimeType"] = "text/markdown";
  return link;
}

nlohmann::ordered_json markdown_resource_link(const FixedResource& r) {
  return markdown_resource_link(r.uri, r.name, r.title, r.description);
}

// Letters, digits and "*-._" pass through, a blank becomes "+", and other bytes become "%XX". For
// example, "src/a b.cpp" gives "src%2Fa+b.cpp".
std::string form_urlencode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: a negative char would shift to a negative index into kHex.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

nlohmann::ordered_json file_context_resource_link(std::string_view path) {
  // Encoding keeps a "&" in the path from starting a new parameter: "a&b" is sent as "a%26b".
  std::string uri = "tessarin://file/context?path=" + form_urlencode(path) + "&max_tokens=200";
  return markdown_resource_link(uri, "file-context", "File context", "File outline plus key external references.");
}

}  // namespace tessarin::mcp
