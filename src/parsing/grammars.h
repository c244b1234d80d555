// The compiled tree-sitter grammars, by name. Each grammar is a static
// TSLanguage that lives for the whole process.
#pragma once

#include <span>
#include <string_view>

#include <tree_sitter/api.h>

namespace tessarin::parsing {

struct Grammar {
  std::string_view name;  // "rust", "c_sharp", "tsx", "php_only", ...
  const TSLanguage* (*language)();
};

// Every grammar compiled into the build, one entry per dialect.
std::span<const Grammar> all_grammars();

// nullptr for an unknown name.
const TSLanguage* grammar_by_name(std::string_view name);

}  // namespace tessarin::parsing
