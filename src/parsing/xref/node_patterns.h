// Reference patterns matched by one walk of a tree, in place of tree-sitter
// queries. A pattern is a chain of node kinds from an ancestor down to the
// node it ends at (each step may name the field it sits in), plus at most one
// chain of children of a step's node that must come before the path's next
// node (an "implements" target, an alias's path). The walk offers every node
// once; the patterns ending at its kind look up the walk's ancestor stack.
//
// Matches come out as the query cursor gives them for the same patterns:
// by the node they end at, in walk order; at one node, longer patterns
// (rooted higher) first, then in table order; one match per candidate of a
// before-chain, in document order.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "parsing/extractor.h"
#include "parsing/model.h"

namespace tessarin::parsing::xref {

// What a captured node is to the extraction.
enum CaptureSlot : std::int8_t {
  kNoCapture = -1,
  kCall = 0,
  kQualifiedCall,
  kMethodCall,
  kImport,
  kAlias,
  kAliasedPath,
  kType,
  kMacro,
  kImplemented,
  kImplementing,
  kConstDef,  // Rust value pass: a constant's or static's name
  kRefValue,  // Rust value pass: any identifier
  kCaptureSlotCount,
};

// One step of a pattern as written: kinds "a|b" ("_" is any named node but
// an ERROR, as a query's wildcard; "*" any node at all, for the parent of a
// root-less query's siblings), the
// field it sits in within the step before ("" for any), its capture, and a
// text prefix its capture must start with ("" for none).
struct StepRow {
  std::string_view kinds;
  std::string_view field = {};
  CaptureSlot capture = kNoCapture;
  std::string_view prefix = {};
};

struct PatternRow {
  std::vector<StepRow> path;      // from the pattern's root down to its last node
  std::size_t before_at = 0;      // the step whose children hold the before-chain
  std::vector<StepRow> before{};  // empty: none; else a chain from that step's child down
  // The chain's first node must be the last named child before the path's
  // (a query's "." anchor between siblings), not any earlier one.
  bool before_adjacent = false;
};

// The patterns resolved against one grammar. Throws std::logic_error when a
// kind or field is not the grammar's, or a kind is a supertype outside a
// field (a query matches a supertype by the hidden node above the visible
// one; in a field whose rule is the supertype, that is any of its subtypes).
class NodePatterns {
 public:
  NodePatterns(const TSLanguage* grammar, std::vector<PatternRow> rows);

  struct Step {
    std::vector<TSSymbol> symbols;  // empty: any named node (any node with any_node)
    bool any_node = false;
    TSFieldId field = 0;
    CaptureSlot capture = kNoCapture;
    std::string_view prefix;
    bool accepts(TSSymbol symbol, bool named) const {
      if (any_node) return true;
      if (symbols.empty()) return named;
      for (TSSymbol s : symbols) {
        if (s == symbol) return true;
      }
      return false;
    }
  };
  struct Pattern {
    std::uint32_t index = 0;
    std::vector<Step> path;
    std::size_t before_at = 0;
    std::vector<Step> before;
    bool before_adjacent = false;
  };

  // The patterns whose last step accepts the symbol, in match order; any-named
  // patterns for symbols past the grammar's table (ERROR).
  const std::vector<const Pattern*>& ending_at(TSSymbol symbol, bool named) const;
  // Whether a node of the symbol is named, as a wildcard sees it: an ERROR
  // node is not.
  bool named(TSSymbol symbol, TSNode node) const {
    return symbol < named_.size() ? named_[symbol] != 0 : ts_node_is_named(node) && !ts_node_is_error(node);
  }
  // Whether a pattern may ask for the field a node of the symbol sits in
  // while the walk is below it (the node at hand is asked directly).
  bool field_wanted(TSSymbol symbol) const { return symbol < field_wanted_.size() && field_wanted_[symbol] != 0; }
  // Whether a pattern may ask for the field a node of the symbol sits in,
  // below it or at it.
  bool field_needed(TSSymbol symbol) const { return symbol < field_needed_.size() && field_needed_[symbol] != 0; }
  // field_needed as a table by symbol.
  std::span<const std::uint8_t> fields_needed() const { return field_needed_; }
  std::size_t pattern_count() const { return patterns_.size(); }
  std::size_t max_depth() const { return max_depth_; }

 private:
  std::vector<Pattern> patterns_;
  std::vector<std::vector<const Pattern*>> by_symbol_;
  std::vector<const Pattern*> any_named_;
  std::vector<const Pattern*> none_;
  std::vector<std::uint8_t> named_;         // by symbol
  std::vector<std::uint8_t> field_wanted_;  // by symbol
  std::vector<std::uint8_t> field_needed_;  // by symbol
  std::size_t max_depth_ = 0;
};

// The captures of one match, by slot (null nodes where absent).
struct PatternMatch {
  std::uint32_t pattern_index = 0;
  TSNode slots[kCaptureSlotCount];
  bool has(CaptureSlot s) const { return !ts_node_is_null(slots[s]); }
};

// Work of the same walk beyond the patterns: each pair of consecutive
// children of a node of one kind that has no node of another kind above it
// is offered to `visit` (with the child before the pair, null for none),
// after the matches ending at the pair's second node.
struct NodeHook {
  TSSymbol parent_kind = 0;
  TSSymbol not_below = 0;  // 0: none
  std::function<void(TSNode before, TSNode child, TSNode next)> visit;
};

// Offers every match of `patterns` in the tree under `root` to `on_match`.
// `text` is the tree's text (for capture prefixes). Safe from many threads.
void walk_patterns(TSNode root, std::string_view text, const NodePatterns& patterns,
                   const std::function<void(const PatternMatch&)>& on_match, const NodeHook* hook = nullptr);

// walk_patterns over the subtree of `node`, a node of `root`'s tree, with
// the ancestors a walk from `root` holds above it: the matches such a walk
// finds at the subtree's nodes, in its order. No hook. False when `node` is
// not reached from `root`.
bool walk_patterns_below(TSNode root, TSNode node, std::string_view text, const NodePatterns& patterns,
                         const std::function<void(const PatternMatch&)>& on_match);

struct WalkState;

// walk_patterns driven by a symbol walk of the same tree instead of a walk
// of its own (extractor.h's NodeFeed): the same matches in the same order,
// and the hook's calls. Enter the root first (FeedScope does). One feed at
// a time per thread; the callbacks must outlive it.
class PatternFeed final : public NodeFeed {
 public:
  PatternFeed(const NodePatterns& patterns, std::string_view text,
              const std::function<void(const PatternMatch&)>& on_match, const NodeHook* hook = nullptr);
  bool wants_field(TSSymbol symbol) const override;
  std::span<const std::uint8_t> fields_wanted_by_symbol() const override;
  void enter(TSNode node, TSSymbol symbol, TSFieldId field) override;
  void leave(bool children_seen) override;

 private:
  const NodePatterns& patterns_;
  std::string_view text_;
  const std::function<void(const PatternMatch&)>& on_match_;
  const NodeHook* hook_;
  WalkState& state_;
};

// The language's reference patterns; nullptr where it keeps its query (or has
// none). The Rust table is followed by the value pass's three patterns, from
// rust_value_pattern_start() on.
const NodePatterns* reference_patterns(LanguageId language);
std::uint32_t rust_value_pattern_start();

}  // namespace tessarin::parsing::xref
