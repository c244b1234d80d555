// The prompt catalogue of a server: the six workflow prompts with their
// route stages.
#pragma once

#include "protocol/prompt_catalogue.h"

namespace tessarin::protocol {

PromptCatalogue build_prompt_catalogue();

}  // namespace tessarin::protocol
