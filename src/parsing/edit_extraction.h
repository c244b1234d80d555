// What an edit changed in a file's records, read from the trees before and
// after it: the innermost symbol whose node holds every changed byte and
// every range whose structure the reparse changed, extracted alone in both
// trees as the whole file's walk extracts it. The caller keeps the rest of
// the file's records, shifted past the unit. A unit is given only when its
// records from the tree before equal the file's own records there (so the
// unit's records come from its subtree alone) and both trees parse cleanly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "parsing/model.h"
#include "parsing/xref/xref.h"

namespace tessarin::parsing {

struct EditedUnit {
  // The unit is [start, before_end) before the edit and [start, after_end)
  // after it; everything outside it is the same text.
  std::uint32_t start = 0;
  std::uint32_t before_end = 0;
  std::uint32_t after_end = 0;
  // The rows of those ends.
  std::uint32_t before_end_row = 0;
  std::uint32_t after_end_row = 0;
  // The unit's records are the file's symbols [first_symbol, first_symbol +
  // symbols_before.size()) before the edit.
  std::size_t first_symbol = 0;
  std::vector<SymbolRecord> symbols_before;
  std::vector<SymbolRecord> symbols_after;
  ReferenceExtraction references_before;
  ReferenceExtraction references_after;
};

// `symbols_before` are the full extraction's symbols of `before_text`,
// whose tree is `before_tree`; `after_tree` is the tree of `after_text`.
// None when no unit qualifies: the language is not read this way (Rust,
// Dart, HTML, configuration), a tree has errors, the change reaches beyond
// every symbol under half the file's size, or a unit's records before
// differ from the file's.
std::optional<EditedUnit> extract_edited_unit(LanguageId language, std::string_view before_text,
                                              const TSTree* before_tree, std::string_view after_text,
                                              const TSTree* after_tree, std::span<const SymbolRecord> symbols_before);

}  // namespace tessarin::parsing
