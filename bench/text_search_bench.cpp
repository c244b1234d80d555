// Text search over real headers, side by side with ripgrep in the same run:
// the first 1,000 and 10,000 files of the Boost headers (or of
// TESSARIN_BENCH_TREE), indexed in memory, warm. Each case reports p50
// (median) and p99 of single searches; rg runs as `rg --no-config -uuu -c`
// with the matching flags over a copy of the same files. Also reports the
// postings' memory against the source and the extra peak of 32 concurrent
// common searches.
#include <benchmark/benchmark.h>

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
#include <thread>
#include <vector>

#include "discovery/admission.h"
#include "live_index/search/text_search.h"
#include "live_index/version/store.h"
#include "proc_status.h"
#include "spawn.h"

namespace fs = std::filesystem;
namespace tl = tessarin::live_index;
namespace ts = tessarin::live_index::search;


namespace {

// An unset variable and one set to the empty string both fall back to /usr/include/boost.
fs::path tree_root() {
  if (const char* t = std::getenv("TESSARIN_BENCH_TREE"); t != nullptr && *t != 0) return t;
  return "/usr/include/boost";
}

// corpus() keeps these in a static cache, so the destructor runs at normal process exit and
// removes the copy then. It passes an error_code so that a failed removal does not throw out of a
// destructor, and skips an empty path.
struct Corpus {
  ~Corpus() {
    std::error_code ec;
    if (!copy.empty()) fs::remove_all(copy, ec);
  }
  fs::path copy;  // what rg searches
  tl::LiveIndex index = tl::new_empty_live_index();
  std::uint64_t source_bytes = 0;
  std::size_t files = 0;
};

// Paths are relative to the root's parent, so they keep the root's own name:
// /usr/include/boost/config.hpp becomes boost/config.hpp. The list is built on the first call and
// reused for both corpus sizes.
const std::vector<std::string>& tree_files() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    const fs::path root = tree_root();
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root.parent_path()).generic_string());
    }
    // Directory order is unspecified; sorting makes "the first n files" the same set from run to
    // run.
    std::sort(out.begin(), out.end());
    return out;
  }();
  return files;
}

// Builds the corpus for n on first use and hands the same one to the ours, rg and memory cases, so
// they search identical files. The reference stays valid because the map owns each Corpus through
// a unique_ptr.
const Corpus& corpus(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Corpus>> cache;
  auto& slot = cache[n];
  if (slot) return *slot;
  slot = std::make_unique<Corpus>();
  Corpus& c = *slot;
  const fs::path root = tree_root();
  // The pid and n in the name keep two sizes, or two processes running at once, out of each
  // other's directory.
  c.copy = fs::temp_directory_path() / ("tessarin-text-bench-" + std::to_string(getpid()) + "-" + std::to_string(n));
  const auto& all = tree_files();
  // A tree with fewer than n files gives them all; the "files" counter then shows the real count.
  for (std::size_t i = 0; i < all.size() && i < n; ++i) {
    const std::string& rel = all[i];
    std::ifstream in(root.parent_path() / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    tl::IndexedFile f;
    f.relative_path = rel;
    f.language = tessarin::parsing::LanguageId::Cpp;
    f.content = ss.str();
    // Size and copy must be taken from f before it is moved into the index below.
    f.size = f.content.size();
    c.source_bytes += f.size;
    fs::create_directories((c.copy / rel).parent_path());
    std::ofstream(c.copy / rel, std::ios::binary) << f.content;
    c.index.files.set(rel, std::make_shared<const tl::IndexedFile>(std::move(f)));
    ++c.files;
  }
  // Runs once, after the last file is set, since it derives its maps from the files already in the
  // index.
  tl::assemble_derived_maps(c.index);
  c.index.is_empty = c.files == 0;
  return c;
}

// rg_flags must be kept in step with the other fields by hand. Where case_sensitive is unset, the
// table pairs literals with -i and regexes with -s.
struct Case {
  const char* name;
  std::string query;
  bool regex = false;
  bool whole_word = false;
  std::optional<bool> case_sensitive;
  std::optional<std::string> glob;
  std::vector<std::string> rg_flags;
};

// Order matters: benchmarks are registered by position, and BM_Memory takes entry 1 as its common
// literal.
const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"rare_literal", "hash_combine", false, false, {}, {}, {"-F", "-i"}},
      {"common_literal", "return", false, false, true, {}, {"-F", "-s"}},
      {"regex_with_literal", "BOOST_[A-Z_]+_HPP", true, false, {}, {}, {"-s"}},
      {"regex_without_literal", "\\b[a-z]+_[0-9]+\\b", true, false, {}, {}, {"-s"}},
      {"whole_word", "mutex", false, true, {}, {}, {"-F", "-i", "-w"}},
      {"case_insensitive", "iterator", false, false, false, {}, {"-F", "-i"}},
      {"glob_detail", "return", false, false, true, "**/detail/**", {"-F", "-s", "-g", "**/detail/**"}},
  };
  return c;
}

// The include_ switches are all on because rg runs with -uuu and leaves out none of the copied
// files for such reasons.
ts::TextSearchOptions options_for(const Case& k) {
  ts::TextSearchOptions o;
  o.limit = 50;
  o.max_per_file = 5;
  o.include_generated = o.include_tests = o.include_vendor = o.include_personal_tooling = true;
  o.case_sensitive = k.case_sensitive;
  o.whole_word = k.whole_word;
  o.glob = k.glob;
  return o;
}

// Adds the omitted matches to the shown ones, so the counter is not capped by the limit of 50. A
// search error aborts the run rather than timing a failure.
std::uint64_t run_ours(const Corpus& c, const Case& k) {
  auto r = ts::run_text_search(c.index, k.query, std::nullopt, k.regex, options_for(k));
  if (auto* e = std::get_if<ts::TextSearchError>(&r)) {
    fprintf(stderr, "%s\n", e->text().c_str());
    std::abort();
  }
  const auto& res = std::get<ts::TextSearchResult>(r);
  return res.shown_matches + res.omitted_matches;
}

// Runs inside the copy and searches ".", so globs apply to relative paths. The -e keeps the query
// from being read as an option.
void run_rg(const Corpus& c, const Case& k) {
  std::vector<std::string> args = {"rg", "--no-config", "-uuu", "-c"};
  args.insert(args.end(), k.rg_flags.begin(), k.rg_flags.end());
  args.insert(args.end(), {"-e", k.query, "."});
  if (!tessarin::bench::run_to_end(args, {.cwd = c.copy.c_str()})) {
    fprintf(stderr, "rg did not start\n");
    std::abort();
  }
}

// Takes the sorted value at floor(0.99 * size). For 40 repetitions that is index 39 and for 15 it
// is index 14, in both cases the slowest one. An empty input gives 0.
double p99(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(s.size())))];
}

void BM_Ours(benchmark::State& state, std::size_t n, std::size_t k) {
  const Corpus& c = corpus(n);
  run_ours(c, cases()[k]);  // warm
  std::uint64_t matches = 0;
  for (auto _ : state) matches = run_ours(c, cases()[k]);
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["files"] = static_cast<double>(c.files);
}

void BM_Rg(benchmark::State& state, std::size_t n, std::size_t k) {
  const Corpus& c = corpus(n);
  run_rg(c, cases()[k]);  // warm
  for (auto _ : state) run_rg(c, cases()[k]);
  state.counters["files"] = static_cast<double>(c.files);
}

using tessarin::bench::status_kib;

void BM_Memory(benchmark::State& state, std::size_t n) {
  const Corpus& c = corpus(n);
  const Case& common = cases()[1];
  double extra_peak = 0;
  for (auto _ : state) {
    // A first search outside the measured span, so memory it leaves allocated is already in
    // "before".
    run_ours(c, common);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const long before = status_kib("VmRSS:");
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) threads.emplace_back([&] { run_ours(c, common); });
    for (auto& t : threads) t.join();
    // High-water mark minus the size before the threads started, turned from KiB into bytes.
    extra_peak = static_cast<double>(status_kib("VmHWM:") - before) * 1024.0;
  }
  state.counters["postings_bytes"] = static_cast<double>(c.index.trigrams.memory_bytes());
  state.counters["source_bytes"] = static_cast<double>(c.source_bytes);
  // The floor of 1 avoids dividing by zero when the corpus is empty.
  state.counters["postings_ratio"] =
      static_cast<double>(c.index.trigrams.memory_bytes()) / static_cast<double>(std::max<std::uint64_t>(1, c.source_bytes));
  state.counters["extra_peak_32_common"] = extra_peak;
}

// Registration happens during static initialisation, before main. It can call cases() there
// because that table is a function-local static, built on first use. Names come out as
// ours/rare_literal/1000.
const bool registered = [] {
  for (std::size_t n : {std::size_t{1000}, std::size_t{10000}}) {
    for (std::size_t k = 0; k < cases().size(); ++k) {
      const std::string suffix = std::string(cases()[k].name) + "/" + std::to_string(n);
      // One iteration a repetition makes each sample a single search, which the median and p99
      // need. Wall time is used because rg does its work in a child process.
      benchmark::RegisterBenchmark(("ours/" + suffix).c_str(), BM_Ours, n, k)
          ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(40)
          ->ComputeStatistics("p99", p99)->ReportAggregatesOnly(true);
      benchmark::RegisterBenchmark(("rg/" + suffix).c_str(), BM_Rg, n, k)
          ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(15)
          ->ComputeStatistics("p99", p99)->ReportAggregatesOnly(true);
    }
    benchmark::RegisterBenchmark(("memory/" + std::to_string(n)).c_str(), BM_Memory, n)
        ->Unit(benchmark::kMillisecond)->Iterations(1);
  }
  return true;
}();

}  // namespace
