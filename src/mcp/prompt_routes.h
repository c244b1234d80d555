// The prompt catalogue of a server: the six workflow prompts with their
// route stages.
#pragma once

#include "mcp/prompt_catalogue.h"

namespace tessarin::mcp {

PromptCatalogue build_prompt_catalogue();

}  // namespace tessarin::mcp
