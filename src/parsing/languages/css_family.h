// Name rules and the child walk shared by the CSS and SCSS extractors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "parsing/extractor.h"
#include "parsing/model.h"

namespace tessarin::parsing::css_family {

// The node's text before its first '{', trimmed; empty when not UTF-8.
std::string text_before_brace(TSNode node, std::string_view text);

// Text of the first non-empty "identifier" child.
std::optional<std::string> first_identifier_text(TSNode node, std::string_view text);

// Trimmed text of the first "selectors" child; nullopt when there is none or
// it is empty.
std::optional<std::string> rule_set_name(TSNode node, std::string_view text);

// Pushes `name` for `node` unless it is empty. Style-sheet symbols have no docs.
void push_named(TSNode node, std::string name, SymbolKind kind, std::uint32_t depth,
                std::string_view text, std::uint32_t& sort_order,
                std::vector<SymbolRecord>& symbols);

// Offers every child of `node` to `extractor` at `depth`, under the shared
// per-thread recursion guard.
void walk_children(TSNode node, std::string_view text, std::uint32_t depth,
                   std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols,
                   SymbolExtractor extractor);

}  // namespace tessarin::parsing::css_family
