// Parse throughput per language over a generated corpus: the bare
// tree-sitter parse against parse_source (parse, symbol extraction,
// reference extraction and error search).
#include <benchmark/benchmark.h>

#include "corpus.h"

#include <string>
#include <vector>

#include <tree_sitter/api.h>

#include "parsing/languages/languages.h"
#include "parsing/model.h"
#include "parsing/parse.h"

namespace {

using tessarin::parsing::LanguageId;

using tessarin::bench::Template;
using tessarin::bench::kTemplates;
using tessarin::bench::corpus_for;


// Creates and destroys a parser inside the timed loop, so the figure covers parser setup as well
// as the parse; only the grammar lookup stays outside.
void bare_parse(benchmark::State& state, LanguageId language, const std::string& text) {
  const TSLanguage* grammar = tessarin::parsing::grammar_for_language(language);
  for (auto _ : state) {
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, grammar);
    TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
    // Reading the error flag makes the benchmark consume something that depends on the tree, and
    // it has to happen before the tree is deleted.
    benchmark::DoNotOptimize(ts_node_has_error(ts_tree_root_node(tree)));
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
  // Total bytes over all iterations, from which the library derives bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void full_parse(benchmark::State& state, LanguageId language, const std::string& text) {
  std::size_t symbols = 0;
  bool errors = false;
  for (auto _ : state) {
    auto parsed = tessarin::parsing::parse_source(text, language);
    // A failed parse counts as 0 symbols and no syntax errors. Both variables are overwritten on
    // each pass, so the counters describe the last one.
    symbols = parsed.ok() ? parsed->symbols.size() : 0;
    errors = parsed.ok() && parsed->has_syntax_errors;
    benchmark::DoNotOptimize(symbols);
  }
  state.counters["syntax_errors"] = errors ? 1 : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["symbols"] = static_cast<double>(symbols);
}

// Symbol extraction alone over a tree parsed once.
void extract_only(benchmark::State& state, LanguageId language, const std::string& text) {
  // Parser and tree are set up before the loop and freed after it, because the root node handed to
  // extract_symbols refers into the tree.
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tessarin::parsing::grammar_for_language(language));
  TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
  for (auto _ : state) {
    auto symbols = tessarin::parsing::extract_symbols(language, ts_tree_root_node(tree), text);
    benchmark::DoNotOptimize(symbols.data());
  }
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Lower bound: a plain cursor visit of every node, doing nothing.
void cursor_walk(benchmark::State& state, LanguageId language, const std::string& text) {
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tessarin::parsing::grammar_for_language(language));
  TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
  std::size_t nodes = 0;
  for (auto _ : state) {
    // Restarts the count, so the counter shows the nodes of one walk and not the sum over
    // iterations.
    nodes = 0;
    TSTreeCursor c = ts_tree_cursor_new(ts_tree_root_node(tree));
    bool more = true;
    while (more) {
      ++nodes;
      // Goes down before it goes sideways, so a node is counted on the way in and not again on the
      // way up. A root with two leaves counts 1, 2, 3; then no sibling is left, the climb reaches
      // the root, and the walk ends.
      if (ts_tree_cursor_goto_first_child(&c)) continue;
      while (!ts_tree_cursor_goto_next_sibling(&c)) {
        // A cursor cannot climb above the node it was created on, so a failed climb means the
        // whole tree has been visited.
        if (!ts_tree_cursor_goto_parent(&c)) { more = false; break; }
      }
    }
    ts_tree_cursor_delete(&c);
    benchmark::DoNotOptimize(nodes);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
}

// Initialising this constant registers the benchmarks as a side effect; its value 0 carries no
// meaning.
const int kRegistered = [] {
  tessarin::bench::register_per_language("bare", bare_parse);
  tessarin::bench::register_per_language("full", full_parse);
  tessarin::bench::register_per_language("cursor", cursor_walk);
  tessarin::bench::register_per_language("extract", extract_only);
  return 0;
}();

}  // namespace
