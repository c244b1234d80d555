// Symbol and structural search beside the comparison programs in the same
// run. Trees: the first 1,000 and 10,000 Boost headers (or of
// TESSARIN_BENCH_TREE) and the load benchmark's generated 10,000 files, each
// loaded with the project load. `ctags -R` writes each tree's tags file
// once; a symbol query is timed as `rg -i -F -c` over that file and as
// run_symbol_search. Structural search is timed beside the engine's regex
// search and `rg -P` on the same tree. Also reports the memory of the
// lower-cased names and the sorted path list, and the extra peak of one
// structural search.
#include <benchmark/benchmark.h>

#include <tree_sitter/api.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "live_index/build/load.h"
#include "live_index/search/structural_search.h"
#include "live_index/search/symbol_search.h"
#include "live_index/search/text_search.h"
#include "live_index/version/shared_index.h"
#include "live_index/version/store.h"
#include "load_tree.h"
#include "parsing/languages/languages.h"
#include "proc_status.h"
#include "spawn.h"

namespace fs = std::filesystem;
namespace tl = tessarin::live_index;
namespace ts = tessarin::live_index::search;

namespace {

// A variable that is set but empty counts as unset.
fs::path boost_root() {
  if (const char* t = std::getenv("TESSARIN_BENCH_TREE"); t != nullptr && *t != 0) return t;
  return "/usr/include/boost";
}

// One symbol query in both forms: `query` and `kind` go to run_symbol_search, `rg` to the
// comparison run over the tags file.
struct Query {
  std::string label;
  std::string query;
  std::optional<std::string> kind;
  // The last entry must be the pattern and the ones before it flags, since BM_RgTags splits the
  // list there.
  std::vector<std::string> rg;  // the search of the tags file
};

// Filled once by tree() and then shared by the benchmarks that name it, so they measure the same
// files and the same index.
struct Tree {
  std::string name;
  fs::path root;  // what was loaded and what rg reads
  fs::path tags;
  std::shared_ptr<tl::SharedIndex> shared;
  std::shared_ptr<const tl::LiveIndex> index;
  double ctags_ms = 0;
  // Sum of the indexed files' sizes, the base of the MB_per_s figure in BM_Structural.
  std::uint64_t source_bytes = 0;
  std::vector<Query> queries;
};

// Copies the first `n` files of the Boost tree, in path order, once.
fs::path boost_copy(std::size_t n) {
  // The folder name carries `n`, so the two sizes never mix, and the copy stays for later runs.
  const fs::path dest = fs::temp_directory_path() / fmt::format("tessarin-symbol-bench-boost-{}", n);
  // The marker is written after the last file, so a copy that broke off is done again instead of
  // being taken as whole.
  if (fs::exists(dest / ".complete")) return dest;
  const fs::path root = boost_root();
  std::vector<std::string> files;
  // Paths are taken relative to the root's parent, which keeps the root's own folder name:
  // /usr/include/boost/any.hpp is listed, and later copied, as boost/any.hpp.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), root.parent_path()).generic_string());
  // Directory iteration has no fixed order; sorting first makes "the first n" the same set each
  // time.
  std::sort(files.begin(), files.end());
  for (std::size_t i = 0; i < files.size() && i < n; ++i) {
    fs::create_directories((dest / files[i]).parent_path());
    // Without overwrite_existing, files left by an unfinished copy would make copy_file throw.
    fs::copy_file(root.parent_path() / files[i], dest / files[i], fs::copy_options::overwrite_existing);
  }
  std::ofstream(dest / ".complete") << "ok";
  return dest;
}

// A name that occurs in one file only, near the middle of the sorted names.
std::string rare_name(const tl::LiveIndex& index) {
  // An ordered map, so the candidates below come out already sorted and the middle one is the same
  // for the same tree.
  std::map<std::string, std::size_t> files_of;
  // Counts files, not occurrences: names are sorted and made unique per file first, so a name
  // declared three times in one file still adds 1. The sort is needed because std::unique drops
  // only adjacent duplicates.
  index.files.for_each([&](const std::string&, const std::shared_ptr<const tl::IndexedFile>& f) {
    std::vector<std::string> names;
    for (const auto& s : f->symbols) names.push_back(s.name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (auto& n : names) ++files_of[n];
  });
  std::vector<std::string> rare;
  // Besides occurring in one file, a candidate needs at least six characters, a lower-case first
  // letter, and only lower-case letters, digits and underscores. `hash_combine` would pass;
  // `begin` is too short and `Value_type` has a capital.
  for (const auto& [n, c] : files_of)
    if (c == 1 && n.size() >= 6 && n[0] >= 'a' && n[0] <= 'z' &&
        n.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789") == std::string::npos)
      rare.push_back(n);
  // With 5 candidates this takes index 2. The fixed name is used only when nothing qualifies.
  return rare.empty() ? "hash_combine" : rare[rare.size() / 2];
}

// Loads a tree on first use and keeps it until the process ends. The benchmarks call this ahead of
// their timing loop, so loading and ctags stay out of the measured time. The returned reference
// stays valid because the map owns each Tree through a pointer. The cache has no lock, so it must
// be used from one thread.
Tree& tree(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Tree>> cache;
  auto& slot = cache[name];
  if (slot) return *slot;
  slot = std::make_unique<Tree>();
  Tree& t = *slot;
  t.name = name;
  const bool generated = name == "generated10000";
  // Any name other than generated10000 and boost1000 gets the 10,000-header copy.
  t.root = generated ? tessarin::bench::generated_load_tree(10000) : boost_copy(name == "boost1000" ? 1000 : 10000);
  auto loaded = tl::load_project(t.root);
  if (!loaded.ok()) {
    fprintf(stderr, "load_project: %s\n", loaded.error().full_message().c_str());
    std::abort();
  }
  t.shared = *loaded;
  t.index = tl::load_live_index(*t.shared);
  t.index->files.for_each(
      [&](const std::string&, const std::shared_ptr<const tl::IndexedFile>& f) { t.source_bytes += f->size; });
  // The process id keeps runs at the same time apart. The file lies outside the tree, so the
  // searches of the tree do not read it.
  t.tags = fs::temp_directory_path() / fmt::format("tessarin-symbol-bench-{}-{}.tags", name, getpid());
  // A single run, from starting the process to its end, so process start-up is part of ctags_ms.
  const auto start = std::chrono::steady_clock::now();
  tessarin::bench::run_to_end({"ctags", "-R", "-f", t.tags.string(), "."}, {.quiet_stderr = true, .cwd = t.root.c_str()});
  t.ctags_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const std::string rare = rare_name(*t.index);
  const std::string common = generated ? "_1" : "at";
  // BM_Symbols and BM_RgTags pick these by position, so the order must match `labels` in the
  // registration below. The first two ignore case on the rg side; the last does not, so that a
  // kind letter `C` is not counted as `c`.
  t.queries = {
      {"exact_rare", rare, std::nullopt, {"-i", "-F", "-c", rare}},
      {"common_substring", common, std::nullopt, {"-i", "-F", "-c", common}},
      // ctags writes the kind letter after `;"` and a tab.
      {"browse_kind_class", "", std::string("class"), {"-F", "-c", ";\"\tc"}},
  };
  // Goes to stderr, which keeps it out of the results on standard output.
  fprintf(stderr, "%s: %zu files, %.1f MB, ctags -R %.0f ms, rare name %s\n", name.c_str(), t.index->files.size(),
          static_cast<double>(t.source_bytes) / 1e6, t.ctags_ms, rare.c_str());
  return t;
}

const char* kTrees[] = {"boost1000", "boost10000", "generated10000"};

// Sorts a copy and takes the element at floor(p * n), held to the last index. For 200 samples p99
// is index 198, the second largest; for 15 it is index 14, the largest. No interpolation, and 0
// for no samples.
double pct(const std::vector<double>& v, double p) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<std::size_t>(p * static_cast<double>(s.size())))];
}
// ComputeStatistics takes a function of the samples alone, so the fraction is fixed in these two
// wrappers.
double p50(const std::vector<double>& v) { return pct(v, 0.5); }
double p99(const std::vector<double>& v) { return pct(v, 0.99); }

// Turns on all four include switches, so those classes of file stay in the search; text_options()
// sets the same values.
ts::SymbolSearchOptions symbol_options() {
  ts::SymbolSearchOptions o;
  o.include_generated = o.include_tests = o.include_vendor = o.include_personal_tooling = true;
  o.tier_filter = 0;
  return o;
}

void BM_Symbols(benchmark::State& state, std::string tree_name, std::size_t q) {
  Tree& t = tree(tree_name);
  const Query& query = t.queries[q];
  const auto options = symbol_options();
  // Run once untimed in each repetition, so the timed query does not pay for first-touch costs.
  ts::SymbolSearchResult r = ts::run_symbol_search(*t.index, query.query, query.kind, options);  // warm
  for (auto _ : state) r = ts::run_symbol_search(*t.index, query.query, query.kind, options);
  state.counters["hits_plus_hidden"] = static_cast<double>(r.hits.size() + r.hidden);
}

// Builds, for example, `rg --no-config -i -F -c -e NAME FILE`. The time includes starting the rg
// process, unlike the in-process BM_Symbols. --no-config keeps a user's rg settings from changing
// the result.
void BM_RgTags(benchmark::State& state, std::string tree_name, std::size_t q) {
  Tree& t = tree(tree_name);
  std::vector<std::string> args = {"rg", "--no-config"};
  const auto& rg = t.queries[q].rg;
  args.insert(args.end(), rg.begin(), rg.end() - 1);
  // With -e the pattern is taken as one even if it begins with a dash.
  args.insert(args.end(), {"-e", rg.back(), t.tags.string()});
  // An untimed run first, so that the tags file and rg itself are likely in the page cache.
  tessarin::bench::run_to_end(args);
  for (auto _ : state) tessarin::bench::run_to_end(args);
}

ts::TextSearchOptions text_options() {
  ts::TextSearchOptions o;
  o.include_generated = o.include_tests = o.include_vendor = o.include_personal_tooling = true;
  o.tier_filter = 0;
  return o;
}

// Shown and omitted matches are added, so the count covers both. An error ends the process, since
// a failed search would otherwise be recorded as a fast one.
std::uint64_t matches_of(const ts::TextSearchOutcome& outcome) {
  if (const auto* r = std::get_if<ts::TextSearchResult>(&outcome)) return r->shown_matches + r->omitted_matches;
  fprintf(stderr, "search error: %s\n", std::get<ts::TextSearchError>(outcome).text().c_str());
  std::abort();
}

void BM_Structural(benchmark::State& state, std::string tree_name, std::string pattern) {
  Tree& t = tree(tree_name);
  const auto options = text_options();
  std::uint64_t m = matches_of(ts::run_structural_search(*t.index, pattern, options));
  for (auto _ : state) m = matches_of(ts::run_structural_search(*t.index, pattern, options));
  state.counters["matches"] = static_cast<double>(m);
  // kIsRate divides by the elapsed time: one iteration over 50 MB in 0.5 s gives 100 MB/s.
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(t.source_bytes) / 1e6 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// Uses the same tree and option values as BM_Structural, so the two times can be set side by side.
void BM_EngineRegex(benchmark::State& state, std::string tree_name, std::string regex) {
  Tree& t = tree(tree_name);
  const auto options = text_options();
  std::uint64_t m = matches_of(ts::run_text_search(*t.index, regex, std::nullopt, true, options));
  for (auto _ : state) m = matches_of(ts::run_text_search(*t.index, regex, std::nullopt, true, options));
  state.counters["matches"] = static_cast<double>(m);
}

void BM_RgPcre(benchmark::State& state, std::string tree_name, std::string regex) {
  Tree& t = tree(tree_name);
  // -uuu stops rg from skipping ignored, hidden and binary files. The explicit "." matters because
  // rg without a path may read standard input when that is not a terminal.
  const std::vector<std::string> args = {"rg", "--no-config", "-uuu", "-c", "-P", "-e", regex, "."};
  tessarin::bench::run_to_end(args, {.cwd = t.root.c_str()});
  for (auto _ : state) tessarin::bench::run_to_end(args, {.cwd = t.root.c_str()});
}

// The parse benchmark's bare parse, on this tree's files, one thread.
void BM_BareParseOneThread(benchmark::State& state, std::string tree_name) {
  Tree& t = tree(tree_name);
  // Takes at most 1000 C++ files, in the index's own order. The shared pointers keep their
  // contents alive during the parse.
  std::vector<std::shared_ptr<const tl::IndexedFile>> files;
  t.index->files.for_each([&](const std::string&, const std::shared_ptr<const tl::IndexedFile>& f) {
    if (f->language == tessarin::parsing::LanguageId::Cpp && files.size() < 1000) files.push_back(f);
  });
  // Counts only the chosen files, since source_bytes covers the whole tree and would overstate the
  // rate.
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += f->content.size();
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tessarin::parsing::grammar_for_language(tessarin::parsing::LanguageId::Cpp));
  for (auto _ : state) {
    for (const auto& f : files) {
      // The null old tree asks for a full parse, not an incremental one. Each result is owned here
      // and must be deleted, or memory would grow with every file.
      TSTree* tree = ts_parser_parse_string(parser, nullptr, f->content.data(), static_cast<std::uint32_t>(f->content.size()));
      benchmark::DoNotOptimize(ts_tree_root_node(tree));
      ts_tree_delete(tree);
    }
  }
  ts_parser_delete(parser);
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

using tessarin::bench::status_kib;

void BM_Memory(benchmark::State& state, std::string tree_name, std::string pattern) {
  Tree& t = tree(tree_name);
  std::size_t lowered = 0, symbols = 0;
  t.index->files.for_each([&](const std::string&, const std::shared_ptr<const tl::IndexedFile>& f) {
    lowered += f->lowered_names.memory_bytes();
    symbols += f->symbols.size();
  });
  // Views of the path atoms in chunks of up to 128: the views, and per chunk
  // its vector, shared block and pointer.
  const std::size_t n = t.index->sorted_paths.size();
  // Takes chunks as about half full, hence n / 64. For n = 1000 with 16-byte views: 16000 + 16 *
  // 56 = 16896 bytes.
  const std::size_t sorted_paths = n * sizeof(std::string_view) + (n / 64 + 1) * (24 + 16 + 16);
  double extra_peak = 0;
  for (auto _ : state) {
    // The temporary stream closes at the end of this statement, so the reset has reached the
    // kernel before the sizes are read.
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts from the current size
    const long before = status_kib("VmRSS:");
    benchmark::DoNotOptimize(ts::run_structural_search(*t.index, pattern, text_options()));
    // Growth over the resident size just before the search, turned from KiB into bytes. Memory the
    // allocator already held resident and reuses does not show up here.
    extra_peak = static_cast<double>(status_kib("VmHWM:") - before) * 1024.0;
  }
  state.counters["lowered_names_bytes"] = static_cast<double>(lowered);
  state.counters["symbols"] = static_cast<double>(symbols);
  state.counters["sorted_paths_bytes_est"] = static_cast<double>(sorted_paths);
  state.counters["source_bytes"] = static_cast<double>(t.source_bytes);
  state.counters["structural_extra_peak"] = extra_peak;
}

// `return $A == $A;`: its leaves are in nearly every file, matches are rare.
const char* kEverywherePattern = "return $A == $A;";

// The initializer registers the benchmarks as a side effect of static initialization; the value
// itself carries nothing. No tree is loaded here, only when a benchmark runs.
const bool registered = [] {
  for (const char* name : kTrees) {
    for (std::size_t q = 0; q < 3; ++q) {
      // Repeats the labels from tree() because reading them from there would load every tree at
      // start-up, even when a filter selects a single benchmark.
      static const char* labels[] = {"exact_rare", "common_substring", "browse_kind_class"};
      const std::string suffix = fmt::format("{}/{}", labels[q], name);
      // One iteration per repetition makes each sample a single query, so p50 and p99 describe
      // individual queries, not averages over a batch.
      benchmark::RegisterBenchmark(("symbols/" + suffix).c_str(), BM_Symbols, std::string(name), q)
          ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(200)
          ->ComputeStatistics("p50", p50)->ComputeStatistics("p99", p99)->ReportAggregatesOnly(true);
      // Fewer repetitions than the in-process search; with 15, p99 is simply the slowest run.
      benchmark::RegisterBenchmark(("rg_tags/" + suffix).c_str(), BM_RgTags, std::string(name), q)
          ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(15)
          ->ComputeStatistics("p50", p50)->ComputeStatistics("p99", p99)->ReportAggregatesOnly(true);
    }
  }
  for (const char* name : {"boost1000", "boost10000"}) {
    const std::string n = name;
    // Fits benchmark functions that take a tree name and one string. With 5 repetitions p50 is the
    // middle sample and p99 the slowest.
    auto reg = [&](const std::string& label, auto fn, std::string arg, int reps) {
      benchmark::RegisterBenchmark((label + "/" + n).c_str(), fn, n, arg)
          ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(reps)
          ->ComputeStatistics("p50", p50)->ComputeStatistics("p99", p99)->ReportAggregatesOnly(true);
    };
    // The structural pattern asks for two arguments while the regex stops at the opening
    // parenthesis, so the match counts need not agree.
    reg("structural_hash_combine", BM_Structural, "hash_combine($A, $B)", 30);
    reg("engine_regex_hash_combine", BM_EngineRegex, "hash_combine\\(", 30);
    reg("rg_pcre_hash_combine", BM_RgPcre, "hash_combine\\(", 15);
    reg("structural_everywhere", BM_Structural, kEverywherePattern, 5);
    benchmark::RegisterBenchmark(("bare_parse_one_thread/" + n).c_str(), BM_BareParseOneThread, n)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
    // Run once without percentiles, as its counters are the result and not its time.
    benchmark::RegisterBenchmark(("memory/" + n).c_str(), BM_Memory, n, std::string(kEverywherePattern))
        ->Unit(benchmark::kMillisecond)->Iterations(1);
  }
  return true;
}();

}  // namespace
