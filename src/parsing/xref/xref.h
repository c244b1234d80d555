// Cross-reference extraction: the references and import aliases of one
// parsed source file.
#pragma once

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
// `text`. Never called with a configuration language.
ReferenceExtraction extract_references(TSNode root, std::string_view text, LanguageId language);

}  // namespace tessarin::parsing
