// Structural patterns: code written in the target language with
// meta-variables ($NAME for one node, $$$ or $$$NAME for a run of sibling
// nodes), rewritten to the language's meta-variable character, parsed with
// its grammar and reduced to the pattern tree the matcher walks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tree_sitter/api.h>

#include "parsing/model.h"
#include "parsing/parse.h"

namespace tessarin::structural {

// Patterns that nest deeper are refused: the matcher recurses on the pattern.
inline constexpr std::size_t kMaxPatternDepth = 256;

// The grammar and the meta-variable character (UTF-8) a language's patterns
// and files are parsed with; none for the configuration formats.
struct LanguageSetup {
  const TSLanguage* grammar = nullptr;
  std::string_view sigil;
  // Parsed before a pattern and not part of it: PHP's grammar reads text
  // outside "<?php" as markup, and patterns are code.
  std::string_view prelude;
  // C and C++: a pattern without it is read as the expression statement it
  // would make, and matches the expression wherever it stands.
  std::string_view statement_end;
};
std::optional<LanguageSetup> language_setup(parsing::LanguageId language);

// Each "$" the user wrote becomes `sigil` where it starts a meta-variable:
// before "A".."Z" or "_", or in a run of exactly three; "$x" and "$1" stay.
std::string rewrite_meta_variables(std::string_view pattern, std::string_view sigil);

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// An owned text with the syntax tree parsed from it.
class SyntaxDocument {
 public:
  SyntaxDocument(std::string text, const TSLanguage* grammar, std::string sigil, TSTree* tree)
      : text_(std::move(text)), grammar_(grammar), sigil_(std::move(sigil)), tree_(tree) {}
  const std::string& text() const { return text_; }
  const TSLanguage* grammar() const { return grammar_; }
  const std::string& sigil() const { return sigil_; }
  TSNode root() const { return ts_tree_root_node(tree_.get()); }
  std::string_view text_of(TSNode node) const;

 private:
  std::string text_;
  const TSLanguage* grammar_;
  std::string sigil_;
  std::unique_ptr<TSTree, TreeDeleter> tree_;
};

inline constexpr std::string_view kIncompatibleGrammar = "incompatible `Language` is assigned to a `Parser`.";
inline constexpr std::string_view kNoTree = "general error when tree-sitter fails to parse.";

// nullopt for an ABI version from 13 to 15, else kIncompatibleGrammar.
std::optional<std::string> check_grammar_abi(std::uint32_t abi_version);

// `text` must be valid UTF-8. Errors: kIncompatibleGrammar, kNoTree.
std::variant<SyntaxDocument, std::string> parse_syntax_document(
    std::string text, const TSLanguage* grammar, std::string sigil,
    std::chrono::nanoseconds budget = parsing::kParseBudget);

struct PatternNode {
  enum class Kind : std::uint8_t { Node, Single, Run };
  Kind kind = Kind::Node;
  TSSymbol symbol = 0;
  bool named = false;
  bool leaf = false;  // compared by text
  std::string text;   // a leaf's text
  std::string meta_name;  // Single and Run: without the sigils; "" for a bare run
  bool wildcard = false;  // a meta-variable that binds nothing ("_..." or a bare run)
  std::vector<PatternNode> children;  // extras and missing nodes left out
  bool has_runs = false;              // some child is a Run
};

class Pattern {
 public:
  Pattern(PatternNode root, std::vector<std::string> leaves, std::string source)
      : root_(std::move(root)), leaves_(std::move(leaves)), source_(std::move(source)) {}
  const PatternNode& root() const { return root_; }
  // The texts of the non-meta leaves, each once: a file holds every one of
  // them where the pattern matches.
  const std::vector<std::string>& leaves() const { return leaves_; }
  const std::string& source() const { return source_; }  // as compiled (rewritten)

 private:
  PatternNode root_;
  std::vector<std::string> leaves_;
  std::string source_;
};

// Errors (texts exactly): "Fails to parse the pattern query: `{}`", "No AST
// root is detected. Please check the pattern source `{}`.", "Multiple AST
// nodes are detected. Please check the pattern source `{}`.", "pattern
// nests deeper than 256 levels".
std::variant<Pattern, std::string> compile_structural_pattern(std::string_view pattern, const LanguageSetup& setup,
                                                              std::chrono::nanoseconds budget = parsing::kParseBudget);
// The same with the language's setup; a language without one gives
// "structural search not supported for {}" with its variant name.
std::variant<Pattern, std::string> compile_structural_pattern(std::string_view pattern, parsing::LanguageId language);

}  // namespace tessarin::structural
