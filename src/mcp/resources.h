// tessarin:// resources: the fixed listings, and the parsing of a resource
// URI into the target whose tool body answers it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mcp/rpc.h"

namespace tessarin::mcp {

ojson list_static_resources();
ojson list_resource_templates();

namespace resource {
struct RepoHealth {};
struct RepoOutline {};
struct RepoMap {};
struct RepoChangesUncommitted {};
struct FileContext {
  std::string path;
  std::optional<std::uint64_t> max_tokens;
};
struct FileContent {
  std::string path;
  std::optional<std::uint32_t> start_line, end_line, around_line;
  std::optional<std::string> around_match;
  std::optional<std::uint32_t> match_occurrence, context_lines;
  std::optional<bool> show_line_numbers, header;
};
struct SymbolDetail {
  std::string path;
  std::string name;
  std::optional<std::string> kind;
};
struct SymbolContext {
  std::string name;
  std::optional<std::string> file;
};
}  // namespace resource

using ResourceTarget = std::variant<resource::RepoHealth, resource::RepoOutline, resource::RepoMap,
                                    resource::RepoChangesUncommitted, resource::FileContext, resource::FileContent,
                                    resource::SymbolDetail, resource::SymbolContext>;

// The error is the -32602 message.
std::variant<ResourceTarget, std::string> parse_resource_target(std::string_view uri);

// The tool whose body serves the target.
std::string_view resource_tool_name(const ResourceTarget& t);

// Form decoding of a query ("+" is a blank, percent escapes decoded); the
// last value of a repeated name wins.
std::map<std::string, std::string> decode_query(std::string_view query);

}  // namespace tessarin::mcp
