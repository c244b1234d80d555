/*
 * Builds the catalogue by pairing each prompt spec with its definition and a handler that turns
 * the outcome of prompts::get_prompt into an RPC result or error.
 */
#include "mcp/prompt_routes.h"

#include "mcp/mcp_server.h"
#include "mcp/prompts.h"

namespace tessarin::mcp {

PromptCatalogue build_prompt_catalogue() {
  PromptCatalogue cat;
  for (const auto& spec : prompts::prompt_specs()) {
    // Captures nothing: the prompt is chosen by the `name` passed at call time, so one handler
    // body serves every spec.
    PromptHandler handler = [](const McpServer& server, std::string name, std::optional<ojson> arguments,
                               RequestContext) -> asio::awaitable<RpcOutcome> {
      auto outcome = prompts::get_prompt(name, server.project_name, arguments);
      if (!outcome) co_return rpc_error(kInvalidParams, "prompt '" + name + "' not found");
      if (auto* e = std::get_if<std::string>(&*outcome)) co_return rpc_error(kInvalidParams, *e);
      co_return std::get<ojson>(std::move(*outcome));
    };
    cat.add(std::string(spec.name), PromptRoute{prompts::prompt_definition(spec), std::move(handler)});
  }
  return cat;
}

}  // namespace tessarin::mcp
