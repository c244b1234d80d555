// What JavaScript and TypeScript extraction share: the doc-comment style,
// declarators recorded one by one, and symbols for default exports.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "parsing/extractor.h"
#include "parsing/model.h"

namespace tessarin::parsing::js_family {

struct Dialect {
  std::span<const NodeKindRow> nodes;
  std::span<const std::string_view> name_kinds;
  SymbolExtractor self;
};

// One step of the extractor contract for either dialect.
void extract(const Dialect& dialect, TSNode node, std::string_view text, std::uint32_t depth,
             std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols);

}  // namespace tessarin::parsing::js_family
