#include "parsing/rust_macro_items.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "parsing/languages/languages.h"
#include "parsing/parse.h"
#include "parsing/parse_cpu.h"
#include "parsing/xref/xref.h"

namespace tessarin::parsing {
namespace {

// Invocations nest (cfg_rt! inside cfg_net!); deeper ones are left alone.
constexpr int kMaxNesting = 8;

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

struct MacroBody {
  TSRange range;
};

std::string_view kind_of(TSNode n) { return ts_node_type(n); }

// The inside of a `{ ... }` token tree that is the invocation's argument.
std::optional<MacroBody> brace_body(TSNode invocation) {
  const std::uint32_t n = ts_node_child_count(invocation);
  if (n == 0) return std::nullopt;
  TSNode tree = ts_node_child(invocation, n - 1);
  if (kind_of(tree) != "token_tree") return std::nullopt;
  const std::uint32_t m = ts_node_child_count(tree);
  if (m < 2) return std::nullopt;
  TSNode open = ts_node_child(tree, 0);
  TSNode close = ts_node_child(tree, m - 1);
  if (kind_of(open) != "{" || kind_of(close) != "}" || ts_node_is_missing(close)) return std::nullopt;
  const std::uint32_t start = ts_node_end_byte(open);
  const std::uint32_t end = ts_node_start_byte(close);
  if (end <= start) return std::nullopt;
  return MacroBody{TSRange{ts_node_end_point(open), ts_node_start_point(close), start, end}};
}

// Item-position invocations under `node` (a source file or a declaration
// list), looking into the bodies of modules, impls and traits.
void collect_bodies(TSNode node, std::vector<MacroBody>& out, int level) {
  if (level > kMaxNesting) return;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  std::vector<TSNode> lists;
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor);
      const std::string_view kind = kind_of(child);
      if (kind == "macro_invocation") {
        if (auto body = brace_body(child)) out.push_back(*body);
      } else if (kind == "mod_item" || kind == "impl_item" || kind == "trait_item") {
        TSNode list = ts_node_child_by_field_name(child, "body", 4);
        if (!ts_node_is_null(list) && kind_of(list) == "declaration_list") lists.push_back(list);
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  for (TSNode list : lists) collect_bodies(list, out, level + 1);
}

// Statements parse in a source file too; a body holding one is no item list.
bool only_items(TSNode root) {
  const std::uint32_t n = ts_node_named_child_count(root);
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  bool ok = true;
  if (n > 0 && ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const std::string_view kind = kind_of(ts_tree_cursor_current_node(&cursor));
      if (kind == "expression_statement" || kind == "let_declaration") {
        ok = false;
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return ok;
}

// A reference by its place and what it names: one use list gives a record
// per path over the same range, and each of them counts; a nested body's
// calls, found again by the enclosing body's token scan, do not.
struct RefKey {
  std::uint32_t start, end;
  ReferenceKind kind;
  std::string name;
  bool operator==(const RefKey&) const = default;
};
struct RefKeyHash {
  std::size_t operator()(const RefKey& k) const {
    return std::hash<std::string>{}(k.name) ^ (((static_cast<std::size_t>(k.start) << 32) | k.end) * 31) ^
           static_cast<std::size_t>(k.kind);
  }
};
RefKey key_of(const ReferenceRecord& r) {
  const bool path = r.kind == ReferenceKind::Import && r.qualified_name;
  return {r.byte_start, r.byte_end, r.kind, path ? r.qualified_name->str() : r.name.str()};
}

struct Merge {
  TSParser* parser;
  std::string_view text;
  ParsedFile& out;
  std::chrono::nanoseconds budget;
  std::unordered_set<RefKey, RefKeyHash> known;
  bool added_symbols = false;

  // The innermost symbol holding `at`, or null.
  const SymbolRecord* container_of(std::uint32_t at) const {
    const SymbolRecord* best = nullptr;
    for (const SymbolRecord& s : out.symbols) {
      if (s.byte_start <= at && at < s.byte_end && (best == nullptr || s.depth > best->depth)) best = &s;
    }
    return best;
  }

  void body(const MacroBody& b, int level) {
    ts_parser_reset(parser);
    if (!ts_parser_set_included_ranges(parser, &b.range, 1)) return;
    bool stopped = false;
    std::unique_ptr<TSTree, TreeDeleter> tree;
    {
      ParseCpuScope cpu(ParseStep::Parse);
      tree.reset(parse_with_budget(parser, text, budget, stopped));
    }
    ts_parser_set_included_ranges(parser, nullptr, 0);
    ts_parser_reset(parser);
    if (!tree) return;
    TSNode root = ts_tree_root_node(tree.get());
    if (ts_node_has_error(root) || !only_items(root)) return;

    const SymbolRecord* container = container_of(b.range.start_byte);
    const std::uint32_t base_depth = container == nullptr ? 0 : container->depth + 1;
    const bool in_impl = container != nullptr && container->kind == SymbolKind::Impl;
    std::vector<SymbolRecord> symbols;
    {
      ParseCpuScope cpu(ParseStep::Symbols);
      symbols = extract_symbols(LanguageId::Rust, root, text);
    }
    for (SymbolRecord& s : symbols) {
      if (in_impl && s.depth == 0 && s.kind == SymbolKind::Function) s.kind = SymbolKind::Method;
      s.depth += base_depth;
      out.symbols.push_back(std::move(s));
      added_symbols = true;
    }
    // What lies in this body and the file's own extraction has not found.
    ReferenceExtraction refs;
    {
      ParseCpuScope cpu(ParseStep::References);
      refs = extract_rust_tree_references(root, text);
    }
    for (ReferenceRecord& r : refs.references) {
      if (r.byte_start < b.range.start_byte || r.byte_end > b.range.end_byte) continue;
      if (!known.insert(key_of(r)).second) continue;
      out.references.push_back(std::move(r));
    }
    for (auto& [alias, original] : refs.import_aliases) out.import_aliases.emplace(alias, original);

    std::vector<MacroBody> nested;
    collect_bodies(root, nested, level + 1);
    for (const MacroBody& n : nested) {
      if (level + 1 <= kMaxNesting) body(n, level + 1);
    }
  }
};

}  // namespace

void add_rust_macro_items(TSParser* parser, TSNode root, std::string_view text, ParsedFile& out,
                          std::chrono::nanoseconds budget) {
  std::vector<MacroBody> bodies;
  collect_bodies(root, bodies, 0);
  if (bodies.empty()) return;
  Merge merge{parser, text, out, budget, {}, false};
  for (const ReferenceRecord& r : out.references) merge.known.insert(key_of(r));
  for (const MacroBody& b : bodies) merge.body(b, 0);
  if (!merge.added_symbols) return;
  // Back into the walk's order: by position, an enclosing item first.
  std::stable_sort(out.symbols.begin(), out.symbols.end(), [](const SymbolRecord& a, const SymbolRecord& b) {
    if (a.byte_start != b.byte_start) return a.byte_start < b.byte_start;
    if (a.byte_end != b.byte_end) return a.byte_end > b.byte_end;
    return a.depth < b.depth;
  });
  for (std::uint32_t i = 0; i < out.symbols.size(); ++i) out.symbols[i].sort_order = i;
}

}  // namespace tessarin::parsing
