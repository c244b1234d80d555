// Reference extraction against symbol extraction, each over a tree parsed
// once, on the generated per-language corpus of parse_bench.
#include <benchmark/benchmark.h>

#include "corpus.h"

#include <string>
#include <vector>

#include <tree_sitter/api.h>

#include "parsing/languages/languages.h"
#include "parsing/model.h"
#include "parsing/xref/xref.h"

namespace {

using tessarin::parsing::LanguageId;

using tessarin::bench::Template;
using tessarin::bench::kTemplates;
using tessarin::bench::corpus_for;


struct ParsedCorpus {
  explicit ParsedCorpus(LanguageId language, const std::string& text) {
    parser = ts_parser_new();
    ts_parser_set_language(parser, tessarin::parsing::grammar_for_language(language));
    tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
  }
  ~ParsedCorpus() {
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
  TSParser* parser;
  TSTree* tree;
};

void symbols_only(benchmark::State& state, LanguageId language, const std::string& text) {
  ParsedCorpus parsed(language, text);
  std::size_t count = 0;
  for (auto _ : state) {
    auto symbols = tessarin::parsing::extract_symbols(language, ts_tree_root_node(parsed.tree), text);
    count = symbols.size();
    benchmark::DoNotOptimize(symbols.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["symbols"] = static_cast<double>(count);
}

void references_only(benchmark::State& state, LanguageId language, const std::string& text) {
  ParsedCorpus parsed(language, text);
  // Query compilation happens once per process, outside the timed loop.
  tessarin::parsing::extract_references(ts_tree_root_node(parsed.tree), "", language);
  std::size_t count = 0;
  for (auto _ : state) {
    auto refs = tessarin::parsing::extract_references(ts_tree_root_node(parsed.tree), text, language);
    count = refs.references.size();
    benchmark::DoNotOptimize(refs.references.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["refs"] = static_cast<double>(count);
}

const int kRegistered = [] {
  tessarin::bench::register_per_language("symbols", symbols_only);
  tessarin::bench::register_per_language("references", references_only);
  return 0;
}();

}  // namespace
