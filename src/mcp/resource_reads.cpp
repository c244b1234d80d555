#include "mcp/resource_reads.h"

// g++ 12 pairs the coroutine frames here with the wrong delete once it
// inlines them; asio allocates and frees them with its own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <variant>

#include "tools/core/path_arguments.h"
#include "tools/core/tool_catalogue.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::mcp {

namespace {

// The input record of the body that serves the target; none for the tools
// without one.
std::optional<ojson> record_of(const ResourceTarget& target) {
  return std::visit(
      [](const auto& t) -> std::optional<ojson> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, resource::RepoHealth>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, resource::RepoOutline>) {
          tools::GetRepoMapInput in;
          in.detail = "full";
          return record::input::write_record(in);
        } else if constexpr (std::is_same_v<T, resource::RepoMap>) {
          return record::input::write_record(tools::GetRepoMapInput{});
        } else if constexpr (std::is_same_v<T, resource::RepoChangesUncommitted>) {
          return record::input::write_record(tools::WhatChangedInput{});
        } else if constexpr (std::is_same_v<T, resource::FileContext>) {
          tools::GetFileContextInput in;
          in.path = t.path;
          in.max_tokens = t.max_tokens;
          return record::input::write_record(in);
        } else if constexpr (std::is_same_v<T, resource::FileContent>) {
          tools::GetFileContentInput in;
          in.path = t.path;
          in.start_line = t.start_line;
          in.end_line = t.end_line;
          in.around_line = t.around_line;
          in.around_match = t.around_match;
          in.match_occurrence = t.match_occurrence;
          in.context_lines = t.context_lines;
          in.show_line_numbers = t.show_line_numbers;
          in.header = t.header;
          return record::input::write_record(in);
        } else if constexpr (std::is_same_v<T, resource::SymbolDetail>) {
          tools::GetSymbolInput in;
          in.path = t.path;
          in.name = t.name;
          in.kind = t.kind;
          return record::input::write_record(in);
        } else {
          tools::GetSymbolContextInput in;
          in.name = t.name;
          in.file = t.file;
          return record::input::write_record(in);
        }
      },
      target);
}

}  // namespace

asio::awaitable<std::string> read_resource_target(const tools::ToolContext& server, const ResourceTarget& target) {
  const std::string_view tool = resource_tool_name(target);
  const tools::ToolRoute* route = server.tool_catalogue ? server.tool_catalogue->find(tool) : nullptr;
  std::optional<ojson> record = record_of(target);
  if (record) tools::relativize_path_arguments(tool, *record, tools::current_repo_root(server));
  if (route != nullptr && route->body) co_return co_await route->body(server, std::move(record));
  // A tool without a tool method answers its body's text as it is, with no
  // status and no analytics: its route serves the read.
  if (route != nullptr && tools::classifier_for(tool) == nullptr) {
    tools::ToolCall call;
    call.tool_name = std::string(tool);
    call.arguments = std::move(record);
    RpcOutcome out = co_await route->handler(server, std::move(call));
    if (const auto* result = std::get_if<ojson>(&out)) co_return (*result)["content"][0]["text"].get<std::string>();
    co_return std::get<RpcError>(out).message;
  }
  co_return tools::pending_tool_text(server, tool);
}

}  // namespace tessarin::mcp
