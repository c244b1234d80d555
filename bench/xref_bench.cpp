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
  static std::vector<std::string> corpora;
  corpora.reserve(std::size(kTemplates));
  for (const auto& t : kTemplates) corpora.push_back(corpus_for(t));
  for (std::size_t i = 0; i < std::size(kTemplates); ++i) {
    LanguageId lang = kTemplates[i].language;
    std::string name(tessarin::parsing::language_name(lang));
    const std::string* text = &corpora[i];
    benchmark::RegisterBenchmark(("symbols/" + name).c_str(),
                                 [lang, text](benchmark::State& s) { symbols_only(s, lang, *text); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("references/" + name).c_str(),
                                 [lang, text](benchmark::State& s) { references_only(s, lang, *text); })
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
