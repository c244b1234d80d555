#include "parsing/edit_extraction.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "parsing/extractor.h"
#include "parsing/languages/languages.h"
#include "parsing/reparse_scope.h"

namespace tessarin::parsing {
namespace {

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// A unit this many levels deep from the root is extracted with the whole
// file's walk: alone it would start below the walks' nesting limit.
constexpr std::uint32_t kMaxNesting = WalkGuard::kMaxNestedWalks - 24;
// Units tried from the innermost out; past this many, or past half the
// file, the file is read whole.
constexpr std::size_t kMaxUnitsTried = 4;

bool read_by_units(LanguageId language) {
  if (is_config_language(language)) return false;
  // Rust's macro bodies are parsed again from the whole file, Dart's calls
  // hang on siblings, and HTML remembers what it recorded across the file.
  return language != LanguageId::Rust && language != LanguageId::Dart && language != LanguageId::Html;
}

// The kinds of the node's ancestors, the root's first.
std::vector<TSSymbol> ancestor_kinds(TSNode node) {
  std::vector<TSSymbol> kinds;
  for (TSNode p = ts_node_parent(node); !ts_node_is_null(p); p = ts_node_parent(p)) kinds.push_back(ts_node_symbol(p));
  std::reverse(kinds.begin(), kinds.end());
  return kinds;
}

// Levels below `node`, counted up to `limit`.
std::uint32_t height_upto(TSNode node, std::uint32_t limit) {
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  std::uint32_t depth = 0, most = 0;
  while (most < limit) {
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      most = std::max(most, ++depth);
      continue;
    }
    bool next = false;
    while (depth > 0) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        next = true;
        break;
      }
      ts_tree_cursor_goto_parent(&cursor);
      --depth;
    }
    if (!next) break;
  }
  ts_tree_cursor_delete(&cursor);
  return most;
}

// The nodes of exactly [start, end), the outermost first.
std::vector<TSNode> nodes_spanning(TSNode root, std::uint32_t start, std::uint32_t end) {
  std::vector<TSNode> chain;
  TSNode n = ts_node_descendant_for_byte_range(root, start, end);
  while (!ts_node_is_null(n) && ts_node_start_byte(n) == start && ts_node_end_byte(n) == end) {
    chain.push_back(n);
    n = ts_node_parent(n);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

bool outside(std::uint32_t p, std::uint32_t start, std::uint32_t end) { return p <= start || p >= end; }

bool range_outside(const OptionalRange& r, std::uint32_t start, std::uint32_t end) {
  return !r || (outside(r->first, start, end) && outside(r->second, start, end));
}

// Whether no offset of `r` falls strictly inside the unit, so that shifting
// those past it carries the record over.
bool record_outside(const SymbolRecord& r, std::uint32_t start, std::uint32_t end) {
  return outside(r.byte_start, start, end) && outside(r.byte_end, start, end) &&
         range_outside(r.doc_range, start, end) && range_outside(r.item_range, start, end);
}

// A position after the edit in the text before it.
std::uint32_t position_before(std::uint32_t after, const TSInputEdit& e) {
  if (after <= e.start_byte) return after;
  if (after >= e.new_end_byte) return after - e.new_end_byte + e.old_end_byte;
  return e.old_end_byte;
}

}  // namespace

std::optional<EditedUnit> extract_edited_unit(LanguageId language, std::string_view before_text,
                                              const TSTree* before_tree, std::string_view after_text,
                                              const TSTree* after_tree, std::span<const SymbolRecord> symbols_before) {
  if (!read_by_units(language) || before_tree == nullptr || after_tree == nullptr) return std::nullopt;
  const TSNode before_root = ts_tree_root_node(before_tree);
  const TSNode after_root = ts_tree_root_node(after_tree);
  if (ts_node_has_error(before_root) || ts_node_has_error(after_root)) return std::nullopt;
  if (before_text == after_text) return std::nullopt;

  // What changed: the bytes, and the ranges whose structure the reparse
  // changed, in both texts' positions.
  const TSInputEdit edit = edit_between(before_text, after_text);
  std::unique_ptr<TSTree, TreeDeleter> edited(ts_tree_copy(before_tree));
  ts_tree_edit(edited.get(), &edit);
  std::uint32_t changed_count = 0;
  TSRange* changed = ts_tree_get_changed_ranges(edited.get(), after_tree, &changed_count);
  std::uint32_t dirty_start = edit.start_byte, dirty_end_after = edit.new_end_byte;
  for (std::uint32_t i = 0; i < changed_count; ++i) {
    dirty_start = std::min(dirty_start, changed[i].start_byte);
    dirty_end_after = std::max(dirty_end_after, changed[i].end_byte);
  }
  std::free(changed);
  dirty_start = std::min(dirty_start, position_before(dirty_start, edit));
  const std::uint32_t dirty_end_before = std::max(edit.old_end_byte, position_before(dirty_end_after, edit));
  const std::int64_t growth = static_cast<std::int64_t>(after_text.size()) - static_cast<std::int64_t>(before_text.size());

  // The symbols that hold every change, the innermost first.
  std::vector<std::size_t> holders;
  for (std::size_t i = 0; i < symbols_before.size(); ++i) {
    const SymbolRecord& r = symbols_before[i];
    if (r.byte_start <= dirty_start && dirty_end_before <= r.byte_end && r.byte_start < r.byte_end &&
        static_cast<std::int64_t>(r.byte_end) + growth >= dirty_end_after)
      holders.push_back(i);
  }
  std::stable_sort(holders.begin(), holders.end(), [&](std::size_t a, std::size_t b) {
    return symbols_before[a].byte_end - symbols_before[a].byte_start <
           symbols_before[b].byte_end - symbols_before[b].byte_start;
  });
  if (holders.size() > kMaxUnitsTried) holders.resize(kMaxUnitsTried);

  for (const std::size_t first : holders) {
    const SymbolRecord& held = symbols_before[first];
    const std::uint32_t start = held.byte_start, before_end = held.byte_end;
    // The unit is extracted twice (before and after): past half the file a
    // whole read costs less.
    if (std::size_t{before_end - start} * 2 > before_text.size()) break;
    const auto after_end = static_cast<std::uint32_t>(static_cast<std::int64_t>(before_end) + growth);
    const std::vector<TSNode> before_nodes = nodes_spanning(before_root, start, before_end);
    const std::vector<TSNode> after_nodes = nodes_spanning(after_root, start, after_end);
    for (const TSNode unit : before_nodes) {
      const std::vector<TSSymbol> above = ancestor_kinds(unit);
      const auto same = std::find_if(after_nodes.begin(), after_nodes.end(), [&](TSNode n) {
        return ts_node_symbol(n) == ts_node_symbol(unit) && ancestor_kinds(n) == above;
      });
      if (same == after_nodes.end()) continue;
      const TSNode unit_after = *same;
      const auto nesting = static_cast<std::uint32_t>(above.size());
      if (nesting >= kMaxNesting || nesting + height_upto(unit, kMaxNesting) >= kMaxNesting ||
          nesting + height_upto(unit_after, kMaxNesting) >= kMaxNesting)
        continue;
      auto before = extract_symbols_at(language, unit, before_text, held.depth, held.sort_order);
      if (!before) return std::nullopt;
      if (before->empty() || first + before->size() > symbols_before.size() ||
          !std::equal(before->begin(), before->end(), symbols_before.begin() + static_cast<std::ptrdiff_t>(first)))
        continue;
      bool rest_outside = true;
      for (std::size_t i = 0; i < symbols_before.size() && rest_outside; ++i) {
        if (i >= first && i < first + before->size()) continue;
        rest_outside = record_outside(symbols_before[i], start, before_end);
      }
      if (!rest_outside) continue;
      auto refs_before = extract_references_below(before_root, unit, before_text, language);
      auto refs_after = extract_references_below(after_root, unit_after, after_text, language);
      auto after = extract_symbols_at(language, unit_after, after_text, held.depth, held.sort_order);
      if (!refs_before || !refs_after || !after) return std::nullopt;
      EditedUnit out;
      out.start = start;
      out.before_end = before_end;
      out.after_end = after_end;
      out.before_end_row = ts_node_end_point(unit).row;
      out.after_end_row = ts_node_end_point(unit_after).row;
      out.first_symbol = first;
      out.symbols_before = std::move(*before);
      out.symbols_after = std::move(*after);
      out.references_before = std::move(*refs_before);
      out.references_after = std::move(*refs_after);
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace tessarin::parsing
