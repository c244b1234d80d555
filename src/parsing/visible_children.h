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
  TSSymbol symbol;  // ts_node_symbol(node), when asked for
  TSFieldId field;  // what ts_tree_cursor_current_field_id gives there, when asked for
} TessarinVisibleChild;

// Fills out[0 .. ts_node_child_count(parent)) and returns how many it
// wrote, never more than `capacity`. With `with_details` false only the
// nodes are written.
uint32_t tessarin_visible_children(TSNode parent, bool with_details, TessarinVisibleChild* out,
                                   uint32_t capacity);

#ifdef __cplusplus
}
#endif
