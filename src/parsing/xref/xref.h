// Cross-reference extraction: the references and import aliases of one
// parsed source file.
#pragma once

#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "parsing/model.h"

namespace tessarin::parsing {

struct ReferenceExtraction {
  std::vector<ReferenceRecord> references;
  ImportAliases import_aliases;
};

// `root` is the root of the tree that `language`'s grammar built from
// `text`. The matches come from one walk of the tree over each language's
// pattern table (xref/node_patterns.h). Never called
// with a configuration language (throws std::logic_error). Safe to call from
// many threads at once.
ReferenceExtraction extract_references(TSNode root, std::string_view text, LanguageId language);

// extract_symbols(language, root, text) and extract_references(root, text,
// language) from one walk of the tree: the reference patterns ride on the
// symbol walk. The same records in the same order as the two apart.
std::vector<SymbolRecord> extract_symbols_and_references(TSNode root, std::string_view text, LanguageId language,
                                                         ReferenceExtraction& references);

// extract_references as tree-sitter queries give it, one pattern set per
// language: the former extraction, kept as the oracle the walk is checked
// against. Slower; not for the load.
ReferenceExtraction extract_references_by_query(TSNode root, std::string_view text, LanguageId language);

// The part of extract_references(root, ...) found at the nodes of `node`'s
// subtree, in its order: the pattern walk below that node with its
// ancestors in view. None for Rust, for a language that keeps its query,
// and when `node` is not in `root`'s tree.
std::optional<ReferenceExtraction> extract_references_below(TSNode root, TSNode node, std::string_view text,
                                                            LanguageId language);

// extract_references for a Rust tree that covers part of `text` (parsed
// with included ranges), without the scan of the whole text for qualified
// calls, which the file's own extraction has made.
ReferenceExtraction extract_rust_tree_references(TSNode root, std::string_view text);

// Expands the argument of a Rust use declaration into full paths:
// "app::{io::{self, Read}, fmt}" gives app::io::self, app::io::Read, app::fmt.
// The paths stop before the first that would bring their bytes past 16 times
// the text's (64 KiB for a short text).
std::vector<std::string> expand_use_tree(std::string_view text);

}  // namespace tessarin::parsing
