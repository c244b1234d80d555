#include "parsing/xref/node_patterns.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace tessarin::parsing::xref {
namespace {

constexpr std::string_view kAnyNamed = "_";
constexpr std::string_view kAnyNode = "*";

std::vector<std::string_view> split_kinds(std::string_view kinds) {
  std::vector<std::string_view> out;
  while (!kinds.empty()) {
    const std::size_t bar = kinds.find('|');
    out.push_back(kinds.substr(0, bar));
    if (bar == std::string_view::npos) break;
    kinds.remove_prefix(bar + 1);
  }
  return out;
}

// A supertype's visible kinds: its subtypes, those that are supertypes
// themselves replaced by theirs.
void add_subtypes(const TSLanguage* grammar, TSSymbol supertype, std::vector<TSSymbol>& out, int level) {
  std::uint32_t count = 0;
  const TSSymbol* subtypes = ts_language_subtypes(grammar, supertype, &count);
  if (count == 0 || level > 8) throw std::logic_error("reference pattern: a supertype without subtypes");
  for (std::uint32_t i = 0; i < count; ++i) {
    // The id a node of that kind reports (aliases share one).
    const char* name = ts_language_symbol_name(grammar, subtypes[i]);
    const bool named = ts_language_symbol_type(grammar, subtypes[i]) != TSSymbolTypeAnonymous;
    const TSSymbol sub = ts_language_symbol_for_name(grammar, name, static_cast<std::uint32_t>(std::strlen(name)), named);
    if (ts_language_symbol_type(grammar, sub) == TSSymbolTypeSupertype) {
      add_subtypes(grammar, sub, out, level + 1);
    } else if (std::find(out.begin(), out.end(), sub) == out.end()) {
      out.push_back(sub);
    }
  }
}

NodePatterns::Step resolve_step(const TSLanguage* grammar, const StepRow& row) {
  NodePatterns::Step step;
  step.capture = row.capture;
  step.prefix = row.prefix;
  step.any_node = row.kinds == kAnyNode;
  if (row.kinds != kAnyNamed && !step.any_node) {
    for (std::string_view kind : split_kinds(row.kinds)) {
      const TSSymbol symbol =
          ts_language_symbol_for_name(grammar, kind.data(), static_cast<std::uint32_t>(kind.size()), true);
      if (symbol == 0) throw std::logic_error(fmt::format("reference pattern: no node kind `{}`", kind));
      if (ts_language_symbol_type(grammar, symbol) == TSSymbolTypeSupertype) {
        // A query matches a supertype by the hidden node above the visible
        // one, which the walk does not see; a field whose rule is the
        // supertype holds one of its subtypes, so the step must name a field.
        if (row.field.empty()) {
          throw std::logic_error(fmt::format("reference pattern: supertype `{}` outside a field", kind));
        }
        add_subtypes(grammar, symbol, step.symbols, 0);
        continue;
      }
      step.symbols.push_back(symbol);
    }
  }
  if (!row.field.empty()) {
    step.field = ts_language_field_id_for_name(grammar, row.field.data(), static_cast<std::uint32_t>(row.field.size()));
    if (step.field == 0) throw std::logic_error(fmt::format("reference pattern: no field `{}`", row.field));
  }
  return step;
}

// A frame whose field the walk did not ask for when it entered the node.
constexpr TSFieldId kFieldUnknown = static_cast<TSFieldId>(-1);

}  // namespace

// Per-thread walk state, kept across files.
struct PatternFrame {
  TSNode node;
  TSSymbol symbol;
  TSFieldId field;
  bool named;
};

// A hook's parent being walked: the last two of its children entered.
struct HookParent {
  TSNode last_child{};
  TSNode before_last{};
};

struct WalkState {
  TSTreeCursor cursor{};
  TSTreeCursor side{};  // for the children of a before-chain's step
  bool has_cursors = false;
  std::vector<PatternFrame> stack;
  std::vector<HookParent> hook_parents;  // one per hook parent on the stack
  std::size_t fences = 0;                // nodes of the hook's fence kind on the stack
  ~WalkState() {
    if (has_cursors) {
      ts_tree_cursor_delete(&cursor);
      ts_tree_cursor_delete(&side);
    }
  }
  void reset(TSNode root) {
    if (!has_cursors) {
      cursor = ts_tree_cursor_new(root);
      side = ts_tree_cursor_new(root);
      has_cursors = true;
    } else {
      ts_tree_cursor_reset(&cursor, root);
    }
    stack.clear();
    hook_parents.clear();
    fences = 0;
  }
};

namespace {

bool prefix_holds(const NodePatterns::Step& step, TSNode node, std::string_view text) {
  if (step.prefix.empty()) return true;
  const std::uint32_t start = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_end_byte(node);
  if (start > end || end > text.size()) return false;
  return text.substr(start, end - start).starts_with(step.prefix);
}

bool step_holds(const NodePatterns::Step& step, TSNode node, TSSymbol symbol, bool named, TSFieldId field,
                std::string_view text) {
  if (!step.accepts(symbol, named)) return false;
  if (step.field != 0 && field != step.field) return false;
  return prefix_holds(step, node, text);
}

// Calls `found` for each chain of `chain` (from `level` on) among the
// children of the side cursor's node, in document order, up to `stop` at the
// first level. Captures go into `match`.
bool wildcard_named(TSNode node) { return ts_node_is_named(node) && !ts_node_is_error(node); }

void before_chains(TSTreeCursor& side, const std::vector<NodePatterns::Step>& chain, std::size_t level,
                   const TSNode* stop, bool adjacent, std::string_view text, PatternMatch& match,
                   const std::function<void()>& found);

// The chain's first node as the last named child before `stop`.
void adjacent_chain(TSTreeCursor& side, const std::vector<NodePatterns::Step>& chain, const TSNode& stop,
                    std::string_view text, PatternMatch& match, const std::function<void()>& found) {
  if (!ts_tree_cursor_goto_first_child(&side)) return;
  TSNode last{};
  TSFieldId last_field = 0;
  std::uint32_t last_index = 0, index = 0;
  do {
    const TSNode child = ts_tree_cursor_current_node(&side);
    if (ts_node_eq(child, stop)) break;
    if (ts_node_is_named(child)) {
      last = child;
      last_field = ts_tree_cursor_current_field_id(&side);
      last_index = index;
    }
    ++index;
  } while (ts_tree_cursor_goto_next_sibling(&side));
  ts_tree_cursor_goto_parent(&side);
  if (ts_node_is_null(last)) return;
  const NodePatterns::Step& step = chain[0];
  if (!step_holds(step, last, ts_node_symbol(last), wildcard_named(last), last_field, text)) return;
  if (step.capture != kNoCapture) match.slots[step.capture] = last;
  if (chain.size() == 1) {
    found();
  } else {
    // Down into that child: the side cursor stands on it again.
    ts_tree_cursor_goto_first_child(&side);
    for (std::uint32_t i = 0; i < last_index; ++i) ts_tree_cursor_goto_next_sibling(&side);
    before_chains(side, chain, 1, nullptr, false, text, match, found);
    ts_tree_cursor_goto_parent(&side);
  }
  if (step.capture != kNoCapture) match.slots[step.capture] = TSNode{};
}

void before_chains(TSTreeCursor& side, const std::vector<NodePatterns::Step>& chain, std::size_t level,
                   const TSNode* stop, bool adjacent, std::string_view text, PatternMatch& match,
                   const std::function<void()>& found) {
  if (adjacent) {
    adjacent_chain(side, chain, *stop, text, match, found);
    return;
  }
  if (!ts_tree_cursor_goto_first_child(&side)) return;
  do {
    const TSNode child = ts_tree_cursor_current_node(&side);
    if (stop != nullptr && ts_node_eq(child, *stop)) break;
    const NodePatterns::Step& step = chain[level];
    if (!step_holds(step, child, ts_node_symbol(child), wildcard_named(child), ts_tree_cursor_current_field_id(&side),
                    text))
      continue;
    if (step.capture != kNoCapture) match.slots[step.capture] = child;
    if (level + 1 == chain.size()) {
      found();
    } else {
      before_chains(side, chain, level + 1, nullptr, false, text, match, found);
    }
    if (step.capture != kNoCapture) match.slots[step.capture] = TSNode{};
  } while (ts_tree_cursor_goto_next_sibling(&side));
  ts_tree_cursor_goto_parent(&side);
}

void try_pattern(const NodePatterns::Pattern& p, WalkState& state, std::string_view text,
                 const std::function<void(const PatternMatch&)>& on_match) {
  const std::size_t n = p.path.size();
  const std::size_t top = state.stack.size();
  if (top < n) return;
  const std::size_t base = top - n;  // the stack index of the pattern's root
  // Kinds first: they turn most candidates away without asking for a field.
  for (std::size_t i = n; i-- > 0;) {
    const PatternFrame& f = state.stack[base + i];
    if (!p.path[i].accepts(f.symbol, f.named)) return;
  }
  for (std::size_t i = n; i-- > 0;) {
    PatternFrame& f = state.stack[base + i];
    const NodePatterns::Step& step = p.path[i];
    // A pattern's root sits in any field. Every kind a step with a field
    // accepts had its field read when its node was entered.
    if (i > 0 && step.field != 0 && f.field != step.field) return;
    if (!prefix_holds(step, f.node, text)) return;
  }
  PatternMatch match;
  match.pattern_index = p.index;
  for (auto& s : match.slots) s = TSNode{};
  for (std::size_t i = 0; i < n; ++i) {
    if (p.path[i].capture != kNoCapture) match.slots[p.path[i].capture] = state.stack[base + i].node;
  }
  if (p.before.empty()) {
    on_match(match);
    return;
  }
  const TSNode holder = state.stack[base + p.before_at].node;
  const TSNode stop = state.stack[base + p.before_at + 1].node;
  ts_tree_cursor_reset(&state.side, holder);
  before_chains(state.side, p.before, 0, &stop, p.before_adjacent, text, match, [&] { on_match(match); });
}

}  // namespace

NodePatterns::NodePatterns(const TSLanguage* grammar, std::vector<PatternRow> rows) {
  patterns_.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PatternRow& row = rows[i];
    if (row.path.empty()) throw std::logic_error("reference pattern: empty path");
    if (!row.before.empty() && row.before_at + 1 >= row.path.size()) {
      throw std::logic_error("reference pattern: a before-chain needs a later step below its holder");
    }
    Pattern p;
    p.index = static_cast<std::uint32_t>(i);
    for (const StepRow& s : row.path) p.path.push_back(resolve_step(grammar, s));
    for (std::size_t k = 1; k < p.path.size(); ++k) {
      if (p.path[k].any_node) throw std::logic_error("reference pattern: \"*\" below a pattern's root");
    }
    p.before_at = row.before_at;
    p.before_adjacent = row.before_adjacent;
    for (const StepRow& s : row.before) p.before.push_back(resolve_step(grammar, s));
    max_depth_ = std::max(max_depth_, p.path.size());
    patterns_.push_back(std::move(p));
  }
  // Longer patterns first (their roots are higher, so the query cursor holds
  // their states earlier), then table order.
  std::vector<const Pattern*> ordered;
  for (const Pattern& p : patterns_) ordered.push_back(&p);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Pattern* a, const Pattern* b) { return a->path.size() > b->path.size(); });
  const std::uint32_t count = ts_language_symbol_count(grammar);
  by_symbol_.resize(count);
  named_.resize(count);
  field_wanted_.resize(count);
  for (std::uint32_t id = 0; id < count; ++id) {
    named_[id] = ts_language_symbol_type(grammar, static_cast<TSSymbol>(id)) == TSSymbolTypeRegular;
  }
  field_needed_.resize(count);
  for (const Pattern& p : patterns_) {
    for (std::size_t i = 1; i < p.path.size(); ++i) {
      const Step& step = p.path[i];
      if (step.field == 0) continue;
      const bool last = i + 1 == p.path.size();
      if (step.symbols.empty()) {
        // Asked for only while its node is the one at hand.
        if (!last) throw std::logic_error("reference pattern: a field of any kind above the last step");
        for (std::uint32_t id = 0; id < count; ++id) {
          if (named_[id]) field_needed_[id] = 1;
        }
        continue;
      }
      for (TSSymbol s : step.symbols) {
        field_wanted_[s] = 1;
        field_needed_[s] = 1;
      }
    }
  }
  for (const Pattern* p : ordered) {
    const Step& last = p->path.back();
    if (last.symbols.empty()) {
      any_named_.push_back(p);
      for (std::uint32_t id = 0; id < count; ++id) {
        const TSSymbolType type = ts_language_symbol_type(grammar, static_cast<TSSymbol>(id));
        if (type == TSSymbolTypeRegular) by_symbol_[id].push_back(p);
      }
    } else {
      for (TSSymbol s : last.symbols) by_symbol_[s].push_back(p);
    }
  }
}

const std::vector<const NodePatterns::Pattern*>& NodePatterns::ending_at(TSSymbol symbol, bool named) const {
  if (symbol < by_symbol_.size()) return by_symbol_[symbol];
  return named ? any_named_ : none_;
}

namespace {

// Puts `node` on the stack, offers it to the patterns that end at its kind,
// then to the hook; its symbol. `field` is the field it sits in, where the
// patterns need it.
void enter_node(WalkState& state, const NodePatterns& patterns, std::string_view text,
                const std::function<void(const PatternMatch&)>& on_match, const NodeHook* hook, TSNode node,
                TSSymbol symbol, TSFieldId field) {
  const bool named = patterns.named(symbol, node);
  state.stack.push_back({node, symbol, field, named});
  for (const NodePatterns::Pattern* p : patterns.ending_at(symbol, named)) try_pattern(*p, state, text, on_match);
  if (hook == nullptr) return;
  if (state.stack.size() >= 2 && state.stack[state.stack.size() - 2].symbol == hook->parent_kind) {
    HookParent& parent = state.hook_parents.back();
    if (state.fences == 0 && !ts_node_is_null(parent.last_child)) hook->visit(parent.before_last, parent.last_child, node);
    parent.before_last = parent.last_child;
    parent.last_child = node;
  }
  if (symbol == hook->parent_kind) state.hook_parents.emplace_back();
  if (hook->not_below != 0 && symbol == hook->not_below) ++state.fences;
}

void leave_node(WalkState& state, const NodeHook* hook) {
  if (hook != nullptr) {
    const TSSymbol symbol = state.stack.back().symbol;
    if (symbol == hook->parent_kind) state.hook_parents.pop_back();
    if (hook->not_below != 0 && symbol == hook->not_below) --state.fences;
  }
  state.stack.pop_back();
}

TSFieldId cursor_field(const WalkState& state, const NodePatterns& patterns, TSSymbol symbol) {
  return patterns.field_needed(symbol) ? ts_tree_cursor_current_field_id(&state.cursor) : kFieldUnknown;
}

// Enters the cursor's node.
void enter_cursor_node(WalkState& state, const NodePatterns& patterns, std::string_view text,
                       const std::function<void(const PatternMatch&)>& on_match, const NodeHook* hook) {
  const TSNode node = ts_tree_cursor_current_node(&state.cursor);
  const TSSymbol symbol = ts_node_symbol(node);
  enter_node(state, patterns, text, on_match, hook, node, symbol, cursor_field(state, patterns, symbol));
}

// Enters and leaves every node below `top`, in pre-order, with the
// state's cursor; `top` itself is on the stack already, or, when
// `with_top`, is entered first (sitting in `top_field`) and left last.
void walk_subtree(WalkState& state, TSNode top, bool with_top, TSFieldId top_field, const NodePatterns& patterns,
                  std::string_view text, const std::function<void(const PatternMatch&)>& on_match,
                  const NodeHook* hook) {
  TSTreeCursor& cursor = state.cursor;
  ts_tree_cursor_reset(&cursor, top);
  std::size_t depth = 0;
  if (with_top) {
    enter_node(state, patterns, text, on_match, hook, top, ts_node_symbol(top), top_field);
  } else if (!ts_tree_cursor_goto_first_child(&cursor)) {
    return;
  } else {
    depth = 1;
    enter_cursor_node(state, patterns, text, on_match, hook);
  }
  while (true) {
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      ++depth;
    } else {
      while (true) {
        if (depth == 0) {
          if (with_top) leave_node(state, hook);
          return;
        }
        leave_node(state, hook);
        if (ts_tree_cursor_goto_next_sibling(&cursor)) break;
        ts_tree_cursor_goto_parent(&cursor);
        --depth;
      }
    }
    enter_cursor_node(state, patterns, text, on_match, hook);
  }
}

WalkState& fed_walk_state() {
  thread_local WalkState state;
  return state;
}

}  // namespace

void walk_patterns(TSNode root, std::string_view text, const NodePatterns& patterns,
                   const std::function<void(const PatternMatch&)>& on_match, const NodeHook* hook) {
  thread_local WalkState state;
  state.reset(root);
  walk_subtree(state, root, true, cursor_field(state, patterns, ts_node_symbol(root)), patterns, text, on_match, hook);
}

PatternFeed::PatternFeed(const NodePatterns& patterns, std::string_view text,
                         const std::function<void(const PatternMatch&)>& on_match, const NodeHook* hook)
    : patterns_(patterns), text_(text), on_match_(on_match), hook_(hook), state_(fed_walk_state()) {}

bool PatternFeed::wants_field(TSSymbol symbol) const { return patterns_.field_needed(symbol); }

std::span<const std::uint8_t> PatternFeed::fields_wanted_by_symbol() const { return patterns_.fields_needed(); }

void PatternFeed::enter(TSNode node, TSSymbol symbol, TSFieldId field) {
  if (state_.stack.empty()) state_.reset(node);
  enter_node(state_, patterns_, text_, on_match_, hook_, node, symbol,
             patterns_.field_needed(symbol) ? field : kFieldUnknown);
}

void PatternFeed::leave(bool children_seen) {
  if (!children_seen) walk_subtree(state_, state_.stack.back().node, false, 0, patterns_, text_, on_match_, hook_);
  leave_node(state_, hook_);
}

bool walk_patterns_below(TSNode root, TSNode node, std::string_view text, const NodePatterns& patterns,
                         const std::function<void(const PatternMatch&)>& on_match) {
  thread_local WalkState state;
  state.reset(root);
  TSTreeCursor& cursor = state.cursor;
  const std::uint32_t start = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_end_byte(node);
  // Down to the node, its ancestors on the stack as a walk from the root
  // would hold them (their fields read, whether or not a pattern asks).
  while (!ts_node_eq(ts_tree_cursor_current_node(&cursor), node)) {
    const TSNode at = ts_tree_cursor_current_node(&cursor);
    const TSSymbol symbol = ts_node_symbol(at);
    state.stack.push_back({at, symbol, ts_tree_cursor_current_field_id(&cursor), patterns.named(symbol, at)});
    if (!ts_tree_cursor_goto_first_child(&cursor)) return false;
    bool found = false;
    do {
      const TSNode child = ts_tree_cursor_current_node(&cursor);
      const std::uint32_t s = ts_node_start_byte(child), e = ts_node_end_byte(child);
      if (ts_node_eq(child, node) || (s <= start && end <= e && s < e)) {
        found = true;
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
    if (!found) return false;
  }
  walk_subtree(state, node, true, cursor_field(state, patterns, ts_node_symbol(node)), patterns, text, on_match,
               nullptr);
  return true;
}

}  // namespace tessarin::parsing::xref
