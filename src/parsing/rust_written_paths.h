// Rust paths that name an item without calling it or using it as a type:
// a constant or static (`crate::util::error::CONTEXT_MISSING`), an enum
// variant, a function passed as a value, a macro (`tokio::select!`,
// `$crate::cfg_rt!`), an attribute (`#[tokio::test]`), and any of those
// inside macro arguments. Each path no other record of the file covers gets
// a record: a macro use for a macro or an attribute, a value use otherwise,
// named by its last segment over that segment's bytes, with the whole path
// as its qualified name (`$crate` read as `crate`, the crate the macro is
// written in). A use written in a macro's tokens gets an import per path
// over the whole tree, as a use declaration does. Paths in comments and
// strings, `Self::` paths and paths after `>` (`<T as Trait>::X`) or a
// metavariable are none, and so are the paths of use declarations (their
// records are imports).
#pragma once

#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "parsing/model.h"

namespace tessarin::parsing {

// `root` is the Rust tree built from `text`; appends to `refs` in byte order.
void add_rust_written_paths(TSNode root, std::string_view text, std::vector<ReferenceRecord>& refs);

}  // namespace tessarin::parsing
