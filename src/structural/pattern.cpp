/*
 * Turns a pattern typed by a user into a tree of PatternNodes: `$` runs are rewritten to the
 * language's sigil, the text is parsed with its grammar, wrapper nodes are peeled off and Builder
 * copies what is left. With a statement end in the setup, a reading as an expression statement is
 * tried first, and the plain reading follows when that gives nothing. TSNodes used on the way
 * point into the tree a SyntaxDocument owns, so the document must outlive them; the finished
 * Pattern holds copies. Errors travel as the string side of a variant.
 */
#include "structural/pattern.h"

#include <cctype>

#include <algorithm>

#include <fmt/format.h>

#include "parsing/languages/languages.h"

namespace tessarin::structural {

namespace {

using parsing::LanguageId;

// A sigil may take several bytes, two for kMicro and four for kLinearB, so code that cuts one off
// must go by its size() and not by one character.
constexpr std::string_view kMicro = "\xC2\xB5";           // U+00B5
constexpr std::string_view kLinearB = "\xF0\x90\x80\x80";  // U+10000
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};

// `A`, `_` and `ARG_1` pass; `Arg`, `1A` and the empty name do not, because lower case is refused
// throughout and a digit may not come first.
bool is_meta_name(std::string_view name) {
  if (name.empty()) return false;
  const char first = name[0];
  if (!((first >= 'A' && first <= 'Z') || first == '_')) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// A whole node text that is a meta-variable token: one sigil and a name, or
// three sigils and an optional name.
std::optional<PatternNode> meta_variable(std::string_view text, std::string_view sigil) {
  // An empty sigil is a prefix of every text, so without this test a plain upper-case identifier
  // would turn into a meta-variable.
  if (sigil.empty() || !text.starts_with(sigil)) return std::nullopt;
  const std::size_t s = sigil.size();
  // The three-sigil form has to be tried first, because a sigil may itself be a name character:
  // with `_`, the text `___A` is a run named `A`, but the one-sigil reading below would take it
  // for a single node named `__A`.
  if (text.size() >= 3 * s && text.substr(s, s) == sigil && text.substr(2 * s, s) == sigil) {
    const std::string_view name = text.substr(3 * s);
    if (name.empty() || is_meta_name(name)) {
      PatternNode n;
      n.kind = PatternNode::Kind::Run;
      n.meta_name = std::string(name);
      n.wildcard = name.empty() || name[0] == '_';
      return n;
    }
  }
  const std::string_view name = text.substr(s);
  if (!is_meta_name(name)) return std::nullopt;
  PatternNode n;
  n.kind = PatternNode::Kind::Single;
  n.meta_name = std::string(name);
  n.wildcard = name[0] == '_';
  return n;
}

// A list the goal search steps through: one node, or two whose second is a
// node error recovery inserted or has no kind name.
bool is_single(const std::vector<TSNode>& nodes) {
  if (nodes.size() == 1) return true;
  if (nodes.size() != 2) return false;
  const char* type = ts_node_type(nodes[1]);
  return ts_node_is_missing(nodes[1]) || type == nullptr || *type == '\0';
}

// The children of `node` that start at or after `from` (past a prelude);
// no more than `most` + 1 of them, enough to tell a single list.
std::vector<TSNode> children_from(TSNode node, std::uint32_t from, std::size_t most = 2) {
  std::vector<TSNode> out;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    // The size is tested before the cursor moves on, so with the default of 2 the walk ends once
    // three children are held; a size of three therefore means three or more.
    do {
      const TSNode c = ts_tree_cursor_current_node(&cursor);
      // With PHP's six-byte prelude, a node that starts at byte 0 is dropped and one that starts
      // at byte 6 is kept.
      if (ts_node_start_byte(c) >= from) out.push_back(c);
    } while (out.size() <= most && ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

// Levels below and including `node`, walked without recursion.
std::size_t tree_depth(TSNode node) {
  // Measured before Builder runs, since build() recurses once per level. A node whose child holds
  // one leaf takes `depth` through 1, 2, 3 and gives 3.
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  std::size_t depth = 1;
  std::size_t deepest = 1;
  for (;;) {
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      deepest = std::max(deepest, ++depth);
      continue;
    }
    // With no child to enter, climb until some level has a next sibling. Depth 1 is the start
    // node, so the climb ends there and the deepest level seen is the answer.
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (depth == 1 || !ts_tree_cursor_goto_parent(&cursor)) {
        ts_tree_cursor_delete(&cursor);
        return deepest;
      }
      --depth;
    }
  }
}

class Builder {
 public:
  explicit Builder(const SyntaxDocument& doc) : doc_(doc) {}

  // Depth is bounded by the caller's check.
  PatternNode build(TSNode node) {
    const std::string_view text = doc_.text_of(node);
    // The whole text is tested before the node's kind or children, so a meta-variable is taken at
    // the highest node that spans exactly its token, whatever the grammar wraps around it.
    if (auto meta = meta_variable(text, doc_.sigil())) return std::move(*meta);
    PatternNode out;
    out.symbol = ts_node_symbol(node);
    out.named = ts_node_is_named(node);
    const std::uint32_t count = ts_node_child_count(node);
    if (count == 0) {
      out.leaf = true;
      out.text = std::string(text);
      // An empty text or one with U+FFFD is kept in the tree but not listed as a text a matching
      // file has to hold.
      if (!out.text.empty() && out.text.find(kReplacement) == std::string::npos &&
          std::find(leaves_.begin(), leaves_.end(), out.text) == leaves_.end()) {
        leaves_.push_back(out.text);
      }
      return out;
    }
    TSTreeCursor cursor = ts_tree_cursor_new(node);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      do {
        const TSNode child = ts_tree_cursor_current_node(&cursor);
        // Comments and the like are skipped; what error recovery set aside
        // stays (a meta-variable, or text no code holds such as "$x").
        const bool skipped = (ts_node_is_extra(child) && !ts_node_is_error(child)) || ts_node_is_missing(child);
        // An extra child is kept after all when its text is a meta-variable. A missing node has an
        // empty text, which cannot start with a sigil, so it stays out.
        if (skipped && !meta_variable(doc_.text_of(child), doc_.sigil())) continue;
        out.children.push_back(build(child));
        // Covers direct children only; a run deeper down sets the flag on its own parent.
        out.has_runs = out.has_runs || out.children.back().kind == PatternNode::Kind::Run;
      } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    ts_tree_cursor_delete(&cursor);
    return out;
  }

  // Hands the list over, so it is called once, after build() has filled it.
  std::vector<std::string> take_leaves() { return std::move(leaves_); }

 private:
  const SyntaxDocument& doc_;
  std::vector<std::string> leaves_;
};

}  // namespace

std::optional<LanguageSetup> language_setup(LanguageId language) {
  const TSLanguage* grammar = parsing::grammar_for_language(language);
  if (grammar == nullptr) return std::nullopt;
  switch (language) {
    // Members left out of these initialisers stay empty: without a prelude the pattern is parsed
    // from byte 0, and without a statement end the expression reading is not tried.
    case LanguageId::Php: return LanguageSetup{grammar, kMicro, "<?php "};
    case LanguageId::Rust:
    case LanguageId::Python:
    case LanguageId::Go:
    case LanguageId::CSharp:
    case LanguageId::Ruby:
    case LanguageId::Swift:
    case LanguageId::Kotlin:
    case LanguageId::Elixir: return LanguageSetup{grammar, kMicro};
    case LanguageId::C:
    case LanguageId::Cpp: return LanguageSetup{grammar, kLinearB, "", ";"};
    case LanguageId::Css:
    case LanguageId::Scss: return LanguageSetup{grammar, "_"};
    case LanguageId::JavaScript:
    case LanguageId::TypeScript:
    case LanguageId::Java:
    case LanguageId::Dart:
    case LanguageId::Perl:
    case LanguageId::Html: return LanguageSetup{grammar, "$"};
    default: return std::nullopt;
  }
}

// Counts a run of `$` and decides about it when the next character is known. With kMicro, `$A +
// $x` becomes `µA + $x`, and `f($$$)` gets three sigils while `f($$)` keeps its two dollars.
std::string rewrite_meta_variables(std::string_view pattern, std::string_view sigil) {
  if (sigil == "$") return std::string(pattern);
  std::string out;
  out.reserve(pattern.size() + 8);
  std::size_t pending = 0;
  auto flush = [&](bool meta) {
    for (std::size_t k = 0; k < pending; ++k) out += meta ? sigil : std::string_view("$");
    pending = 0;
  };
  // Bytes suffice: "$" and the letters that decide are ASCII, and the bytes
  // of a multi-byte character are never "$".
  for (const char c : pattern) {
    if (c == '$') {
      ++pending;
      continue;
    }
    if (pending > 0) flush((c >= 'A' && c <= 'Z') || c == '_' || pending == 3);
    out.push_back(c);
  }
  // A run at the very end has no next character, so its length alone decides.
  flush(pending == 3);
  return out;
}

std::string_view SyntaxDocument::text_of(TSNode node) const {
  // Both ends are clamped to the text, and `end` is never below `start`, so substr() cannot throw:
  // in a text of 10 bytes, a node from 8 to 12 gives the last two. The view must not outlive the
  // document or be used after it is moved, since a short string's bytes move with it.
  const std::uint32_t start = std::min<std::uint32_t>(ts_node_start_byte(node), text_.size());
  const std::uint32_t end = std::max(start, std::min<std::uint32_t>(ts_node_end_byte(node), text_.size()));
  return std::string_view(text_).substr(start, end - start);
}

std::optional<std::string> check_grammar_abi(std::uint32_t abi_version) {
  if (abi_version >= 13 && abi_version <= 15) return std::nullopt;
  return std::string(kIncompatibleGrammar);
}

std::variant<SyntaxDocument, std::string> parse_syntax_document(std::string text, const TSLanguage* grammar,
                                                                std::string sigil, std::chrono::nanoseconds budget) {
  // The null test has to come before the ABI check, which reads the grammar.
  if (grammar == nullptr) return std::string(kIncompatibleGrammar);
  if (auto bad = check_grammar_abi(ts_language_abi_version(grammar))) return *bad;
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), grammar)) return std::string(kIncompatibleGrammar);
  bool stopped = false;
  // `stopped` is not consulted; a null tree alone decides the error. The parser is freed on
  // return, while the tree passes to the SyntaxDocument.
  TSTree* tree = parsing::parse_with_budget(parser.get(), text, budget, stopped);
  if (tree == nullptr) return std::string(kNoTree);
  return SyntaxDocument(std::move(text), grammar, std::move(sigil), tree);
}

std::variant<Pattern, std::string> compile_structural_pattern(std::string_view pattern, LanguageId language) {
  const auto setup = language_setup(language);
  if (!setup) return fmt::format("structural search not supported for {}", parsing::language_variant_name(language));
  return compile_structural_pattern(pattern, *setup);
}

namespace {

// The expression of `rewritten` read as a statement (`zfree($A)` as
// `zfree($A);`), or nullopt when it already ends one or does not make one.
std::optional<Pattern> compile_as_expression(const std::string& rewritten, const LanguageSetup& setup,
                                             std::chrono::nanoseconds budget) {
  std::string_view trimmed = rewritten;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  // A setup with an empty statement end would always stop here, as every text ends with the empty
  // string; the caller tests for that first.
  if (trimmed.empty() || trimmed.ends_with(setup.statement_end) || trimmed.ends_with('}')) return std::nullopt;
  auto parsed = parse_syntax_document(std::string(setup.prelude) + std::string(trimmed) + std::string(setup.statement_end),
                                      setup.grammar, std::string(setup.sigil), budget);
  const SyntaxDocument* doc = std::get_if<SyntaxDocument>(&parsed);
  // A tree with any error gives up this reading, whereas the plain reading goes on with a tree
  // that has errors.
  if (doc == nullptr || ts_node_has_error(doc->root())) return std::nullopt;
  std::vector<TSNode> top = children_from(doc->root(), static_cast<std::uint32_t>(setup.prelude.size()));
  // In C, `int x` with `;` added parses as a declaration, not an expression statement, so it is
  // left to the plain reading.
  if (top.size() != 1 || std::string_view(ts_node_type(top[0])) != "expression_statement") return std::nullopt;
  std::vector<TSNode> parts = children_from(top[0], 0);
  // Exactly the expression and the statement end are expected.
  if (parts.size() != 2 || !ts_node_is_named(parts[0])) return std::nullopt;
  TSNode node = parts[0];
  for (std::vector<TSNode> kids = children_from(node, 0); is_single(kids); kids = children_from(node, 0)) {
    node = kids[0];
  }
  // Too deep a tree is left to the plain reading, which makes the same check and words the error.
  if (tree_depth(node) > kMaxPatternDepth) return std::nullopt;
  Builder builder(*doc);
  PatternNode root = builder.build(node);
  return Pattern(std::move(root), builder.take_leaves(), rewritten);
}

}  // namespace

std::variant<Pattern, std::string> compile_structural_pattern(std::string_view pattern, const LanguageSetup& setup,
                                                              std::chrono::nanoseconds budget) {
  std::string rewritten = rewrite_meta_variables(pattern, setup.sigil);
  if (!setup.statement_end.empty()) {
    if (auto expression = compile_as_expression(rewritten, setup, budget)) return std::move(*expression);
  }
  auto parsed = parse_syntax_document(std::string(setup.prelude) + rewritten, setup.grammar, std::string(setup.sigil),
                                      budget);
  if (auto* e = std::get_if<std::string>(&parsed)) return fmt::format("Fails to parse the pattern query: `{}`", *e);
  const SyntaxDocument& doc = std::get<SyntaxDocument>(parsed);
  std::vector<TSNode> top = children_from(doc.root(), static_cast<std::uint32_t>(setup.prelude.size()));
  if (top.empty()) return fmt::format("No AST root is detected. Please check the pattern source `{}`.", rewritten);
  if (!is_single(top)) {
    return fmt::format("Multiple AST nodes are detected. Please check the pattern source `{}`.", rewritten);
  }
  TSNode node = top[0];
  // Peels nodes that merely wrap one other and stops at a leaf or at a node with several children.
  // A call with its function and arguments stays the root, while a statement holding just that
  // call is passed through, so the pattern is not tied to that statement.
  for (std::vector<TSNode> kids = children_from(node, 0); is_single(kids); kids = children_from(node, 0)) {
    node = kids[0];
  }
  // Must precede build(), whose recursion relies on this bound.
  if (tree_depth(node) > kMaxPatternDepth) return fmt::format("pattern nests deeper than {} levels", kMaxPatternDepth);
  Builder builder(doc);
  PatternNode root = builder.build(node);
  return Pattern(std::move(root), builder.take_leaves(), std::move(rewritten));
}

}  // namespace tessarin::structural
