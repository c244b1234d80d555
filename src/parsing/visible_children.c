// Built with the tree-sitter runtime, against its own headers: the walk
// reads the child arrays as the runtime lays them out. Invariant: the
// children come out as a cursor's goto_first_child / goto_next_sibling give
// them, each with the field its current_field_id would name.
#include "parsing/visible_children.h"

#include "language.h"
#include "length.h"
#include "subtree.h"
#include "tree.h"

// One hidden level between the listed parent and a child: the production
// the level's children sit in, and the level's own place in its parent.
typedef struct HiddenLevel {
  const struct HiddenLevel* up;
  uint32_t production_id;
  uint32_t structural_index;
  bool extra;
} HiddenLevel;

typedef struct {
  const TSTree* tree;
  TessarinFieldsWanted fields;
  TessarinVisibleChild* out;
  uint32_t count;
  uint32_t capacity;
} Listing;

static TSFieldId field_in(const TSLanguage* language, uint32_t production_id, uint32_t structural_index) {
  const TSFieldMapEntry *map, *end;
  ts_language_field_map(language, production_id, &map, &end);
  for (; map < end; map++) {
    if (!map->inherited && map->child_index == structural_index) return map->field_id;
  }
  return 0;
}

// The field of a child at `structural_index` of `production_id`, then of
// each hidden level above it, until one names one (as the cursor looks
// upwards through hidden ancestors).
static TSFieldId field_of(const TSLanguage* language, bool extra, uint32_t production_id,
                          uint32_t structural_index, const HiddenLevel* level) {
  if (extra) return 0;
  TSFieldId id = field_in(language, production_id, structural_index);
  for (; id == 0 && level != 0; level = level->up) {
    if (level->extra) break;
    id = field_in(language, level->production_id, level->structural_index);
  }
  return id;
}

static bool wants_field(const TessarinFieldsWanted* fields, TSSymbol symbol) {
  switch (fields->which) {
    case TESSARIN_ALL_FIELDS:
      return true;
    case TESSARIN_FIELDS_BY_SYMBOL:
      return symbol < fields->count && fields->by_symbol[symbol] != 0;
    default:
      return false;
  }
}

// `position` is where `parent`'s first child starts.
static void list_children(Listing* self, Subtree parent, Length position, const HiddenLevel* above) {
  const uint32_t count = ts_subtree_child_count(parent);
  if (count == 0) return;
  const TSLanguage* language = self->tree->language;
  const uint32_t production_id = parent.ptr->production_id;
  const TSSymbol* aliases = ts_language_alias_sequence(language, production_id);
  const Subtree* children = ts_subtree_children(parent);
  // Each child off the inline form is a block of its own, seldom still in
  // the cache once the parse is done: the loop below read one block after
  // another, each a miss it waited on. Asked for together, they arrive
  // side by side.
  for (uint32_t i = 0; i < count; i++) {
    if (!children[i].data.is_inline) __builtin_prefetch(children[i].ptr);
  }
  uint32_t structural = 0;
  for (uint32_t i = 0; i < count; i++) {
    const Subtree* child = &children[i];
    const bool extra = ts_subtree_extra(*child);
    TSSymbol alias = 0;
    const uint32_t at = structural;
    if (!extra) {
      if (aliases) alias = aliases[at];
      structural++;
    }
    if (i > 0) position = length_add(position, ts_subtree_padding(*child));
    if (ts_subtree_visible(*child) || alias != 0) {
      if (self->count < self->capacity) {
        TessarinVisibleChild* c = &self->out[self->count];
        c->node = ts_node_new(self->tree, child, position, alias);
        c->symbol = ts_node_symbol(c->node);
        c->field = wants_field(&self->fields, c->symbol) ? field_of(language, extra, production_id, at, above) : 0;
      }
      self->count++;
    } else if (ts_subtree_visible_child_count(*child) > 0) {
      HiddenLevel level = {above, production_id, at, extra};
      list_children(self, *child, position, &level);
    }
    position = length_add(position, ts_subtree_size(*child));
  }
}

uint32_t tessarin_visible_children(TSNode parent, TessarinFieldsWanted fields, TessarinVisibleChild* out,
                                   uint32_t capacity) {
  if (parent.id == 0) return 0;
  Listing self = {parent.tree, fields, out, 0, capacity};
  const Length start = {ts_node_start_byte(parent), ts_node_start_point(parent)};
  list_children(&self, *(const Subtree*)parent.id, start, 0);
  return self.count < capacity ? self.count : capacity;
}
