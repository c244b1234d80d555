// Rust items written inside macro invocations: a brace-delimited invocation
// in item position (cfg_x! { ... }) whose body parses as items without
// errors has those items, references and imports recorded like any other,
// at their offsets in the file. Other invocations stay opaque tokens.
#pragma once

#include <chrono>
#include <string_view>

#include <tree_sitter/api.h>

#include "parsing/model.h"

namespace tessarin::parsing {

// `parser` has the Rust grammar set and `root` is the tree it built from
// `text`. Leaves the parser without included ranges, reset.
void add_rust_macro_items(TSParser* parser, TSNode root, std::string_view text, ParsedFile& out,
                          std::chrono::nanoseconds budget);

}  // namespace tessarin::parsing
