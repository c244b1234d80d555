// A node's children as a tree cursor steps through them (named and
// anonymous, hidden nodes' children in their place), listed in one pass
// over the parent's child arrays instead of a cursor step each.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <tree_sitter/api.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TessarinVisibleChild {
  TSNode node;
  TSSymbol symbol;  // ts_node_symbol(node)
  TSFieldId field;  // what ts_tree_cursor_current_field_id gives there, where asked for; else 0
} TessarinVisibleChild;

// Which children's fields a listing reads: none, every child's, or those
// whose symbol the table marks (by_symbol[symbol] != 0, symbol < count).
typedef struct TessarinFieldsWanted {
  enum { TESSARIN_NO_FIELDS, TESSARIN_ALL_FIELDS, TESSARIN_FIELDS_BY_SYMBOL } which;
  const uint8_t* by_symbol;
  uint32_t count;
} TessarinFieldsWanted;

// Fills out[0 .. ts_node_child_count(parent)) and returns how many it
// wrote, never more than `capacity`. Every child's symbol is written (the
// child is at hand then; an extractor asking later often finds it gone
// from the cache); its field as `fields` asks.
uint32_t tessarin_visible_children(TSNode parent, TessarinFieldsWanted fields, TessarinVisibleChild* out,
                                   uint32_t capacity);

#ifdef __cplusplus
}
#endif
