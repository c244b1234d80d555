// The shared machinery of the tree-sitter symbol extractors.
//
// How a language extractor uses it (see languages/rust.cpp for the model):
//  - Keep one constant DocCommentStyle and a node table (NodeKindRow[]) that
//    maps grammar node kinds to SymbolKinds.
//  - Write one function with the SymbolExtractor signature. For the node it is
//    given: look the node's kind up in the table (classify_node); for a symbol
//    node form the name (usually child_text_by_kind) and, when there is one,
//    call push_symbol_with_docs at the given depth; then call
//    walk_child_nodes(node, ..., kind-or-nullopt, <the function itself>), so
//    everything below a symbol node is one level deeper, whether or not a
//    symbol was recorded for it.
//  - Special cases that handle a subtree by hand either skip the walk or call
//    walk_child_nodes on the node they choose. Languages with walkers of their
//    own (CSS, SCSS) take a WalkGuard around their child loop, and HTML's
//    iterative walk counts its levels from WalkGuard::active(), so every
//    walk on a thread shares one recursion limit.
//  - Texts: node_text (raw slice) or node_text_utf8 (empty when not UTF-8).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "parsing/model.h"

namespace tessarin::parsing {

// The extractor contract: node, file text, depth, sort counter, symbol list.
using SymbolExtractor = void (*)(TSNode node, std::string_view text, std::uint32_t depth,
                                 std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols);

// Which sibling nodes count as documentation of a symbol.
struct DocCommentStyle {
  std::span<const std::string_view> comment_kinds;
  // Absent: every comment of a listed kind counts.
  std::optional<std::span<const std::string_view>> doc_prefixes;
  // Accepts a non-comment sibling as documentation; exempt from the prefixes.
  bool (*is_doc_comment)(TSNode sibling, std::string_view text) = nullptr;
};

// The style with no comment kinds, no prefixes and no test: no doc ranges.
inline constexpr DocCommentStyle kNoDocComments{};

struct ExtractContext {
  std::string_view text;
  std::uint32_t& sort_order;
  std::vector<SymbolRecord>& symbols;
  const DocCommentStyle& style;
};

// One row of a language's node table.
struct NodeKindRow {
  std::string_view node_kind;
  SymbolKind kind;
};

// The table's kind for `node_kind`, or nullopt when the node is no symbol node.
std::optional<SymbolKind> classify_node(std::span<const NodeKindRow> table,
                                        std::string_view node_kind);

// ts_node_symbol(node). Read from the walk in progress when it is offering
// the node, which listed the symbol while the node was at hand: by the time
// the extractor looks, the walks of the siblings before it have often
// pushed the node out of the cache.
TSSymbol symbol_of(TSNode node);

// A node table resolved against one grammar, so that classifying a node is
// one array lookup by its symbol id instead of string compares. Build it
// once (a function-local static) and use it like classify_node.
class NodeKindTable {
 public:
  NodeKindTable(const TSLanguage* language, std::span<const NodeKindRow> rows);
  std::optional<SymbolKind> classify(TSNode node) const {
    TSSymbol id = symbol_of(node);
    if (id >= kinds_.size() || kinds_[id] == kSymbolKindAbsent) return std::nullopt;
    return static_cast<SymbolKind>(kinds_[id]);
  }

 private:
  std::vector<std::uint8_t> kinds_;  // by symbol id
};

// The doc comments (and siblings the style accepts) directly above `node`:
// from the first one's start to the last one's end; none when there is none.
std::optional<ByteRange> find_doc_range(TSNode node, const DocCommentStyle& style, std::string_view text);

// Appends one symbol for `node` (ranges, rows, item range, doc range) and
// advances the sort counter. A name is cut at its first line break; an empty
// one is not recorded.
void push_symbol_with_docs(TSNode node, std::string name, SymbolKind kind, std::uint32_t depth,
                           ExtractContext& ctx);

// Offers every child of `node` (named and anonymous, in order) to
// `extractor`, one level deeper when `kind` is present. Stops descending at
// 1024 nested walks per thread.
void walk_child_nodes(TSNode node, std::string_view text, std::uint32_t depth,
                      std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols,
                      std::optional<SymbolKind> kind, SymbolExtractor extractor);

// Text of the first direct child whose kind is one of `kinds` (empty text when
// its bytes are not UTF-8); nullopt when no child matches.
std::optional<std::string> child_text_by_kind(TSNode node, std::string_view text,
                                              std::initializer_list<std::string_view> kinds);
std::optional<std::string> child_text_by_kind(TSNode node, std::string_view text,
                                              std::span<const std::string_view> kinds);

// The node's parent (null for the root). Constant time for the nodes that
// walk_child_nodes is offering and their ancestors; ts_node_parent, which
// rescans from the root, otherwise.
TSNode parent_of(TSNode node);

// The next named sibling that is no comment (null when none). Constant time
// for the nodes that walk_child_nodes is offering and their ancestors.
TSNode next_named_sibling_of(TSNode node);

// The node's grammar kind (ts_node_type), by symbol_of's way for the node
// a walk is offering.
std::string_view node_kind(TSNode node);

// The node's bytes, clamped to the text.
std::string_view node_text(TSNode node, std::string_view text);
// The node's bytes as text; empty when they are not valid UTF-8.
std::string node_text_utf8(TSNode node, std::string_view text);

// A second pass that rides on the symbol walk of the same tree. While a
// FeedScope lives on a thread, each node that walk_child_nodes offers to an
// extractor below the scope's root is entered into the feed before the
// extractor sees it and left after it returns. A node whose children the
// extractors did not walk in order from it (skipped, other nodes chosen,
// the nesting limit) is left with `children_seen` false, and the feed
// covers that subtree itself: so the feed meets every node of the tree
// once, in pre-order, whatever the extractors do. A node without children
// that an extractor offered on is left seen.
class NodeFeed {
 public:
  virtual ~NodeFeed() = default;
  // Whether enter needs the field a node of the symbol sits in (0 otherwise).
  virtual bool wants_field(TSSymbol symbol) const = 0;
  // The same as a table by symbol (a symbol past its end: no), when the feed
  // has one: the walk then reads only those fields. Empty: it reads every
  // child's and asks wants_field.
  virtual std::span<const std::uint8_t> fields_wanted_by_symbol() const { return {}; }
  // `symbol` is ts_node_symbol(node).
  virtual void enter(TSNode node, TSSymbol symbol, TSFieldId field) = 0;
  virtual void leave(bool children_seen) = 0;
};

// Enters `root` into `feed` and sets it for the calling thread's walks
// until finish() (which leaves the root) or destruction (which does not:
// a walk that threw leaves the feed part way down).
class FeedScope {
 public:
  FeedScope(NodeFeed& feed, TSNode root);
  void finish();
  ~FeedScope();
  FeedScope(const FeedScope&) = delete;
  FeedScope& operator=(const FeedScope&) = delete;

 private:
  NodeFeed& feed_;
  TSNode root_;
};

// Per-thread guard shared by every child walk. A walk proceeds only when
// entered() is true: fewer than kMaxNestedWalks walks are in progress and the
// thread's stack has room for another level. The destructor undoes the entry.
class WalkGuard {
 public:
  static constexpr std::uint32_t kMaxNestedWalks = 1024;
  WalkGuard();
  ~WalkGuard();
  WalkGuard(const WalkGuard&) = delete;
  WalkGuard& operator=(const WalkGuard&) = delete;
  bool entered() const { return entered_; }
  // Walks in progress on this thread.
  static std::uint32_t active();

 private:
  bool entered_;
};

}  // namespace tessarin::parsing
