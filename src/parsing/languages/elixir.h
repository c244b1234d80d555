// Elixir's doc test, shared with its DocCommentStyle.
#pragma once

#include <string_view>

#include <tree_sitter/api.h>

namespace tessarin::parsing {

// True for a sibling whose text, after leading white space, begins with
// "@doc", "@moduledoc" or "@typedoc"; false when its range splits a character.
bool is_elixir_doc_attribute(TSNode node, std::string_view text);

}  // namespace tessarin::parsing
