// Answer renderers: search_text bodies, file views over a 1 MB file, the
// token cuts, the repository tree and path suggestions. Each case times
// single renders and reports p50/p99; the rg and cat cases time the
// programs printing the same lines, for comparison in the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "live_index/version/store.h"
#include "spawn.h"
#include "tools/render/budget.h"
#include "tools/render/file_views.h"
#include "tools/render/repo_tree.h"
#include "tools/render/search_text.h"

namespace {

namespace fs = std::filesystem;
namespace fmtr = tessarin::tools::render;
namespace search = tessarin::live_index::search;
using Clock = std::chrono::steady_clock;

// Runs `body` once per iteration, timing each run, and reports percentiles.
template <typename F>
void timed(benchmark::State& state, F&& body, double per_unit = 0) {
  // One sample in microseconds per iteration, kept whole because a percentile needs the sorted
  // set; the library's own figure is only a mean.
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    body();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // Nearest-rank lookup in the sorted samples, needing at least one. With 300 samples 0.50 reads
  // index 150; with 30, 0.99 gives 29.7, cut to 29, the slowest run. The min keeps a `q` of 1
  // inside the vector.
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  // Microseconds become nanoseconds before the division: a 200 us median over 2000 matches reports
  // 100. The default `per_unit` of 0 leaves the counter out.
  if (per_unit > 0) state.counters["ns_per_unit_p50"] = at(0.50) * 1000.0 / per_unit;
}

// Builds a deterministic result of `files` times `per_file` matches, so each run and both layouts
// render the same data. The rg corpus is written from it too, which makes the texts here part of
// that comparison.
search::TextSearchResult search_result(std::size_t files, std::size_t per_file) {
  search::TextSearchResult r;
  r.label = "terms [retry, backoff, attempt]";
  for (std::size_t f = 0; f < files; ++f) {
    search::TextFileHit hit;
    // Twenty files share a directory: file 45 becomes src/module_2/file_45.rs, and 200 files fill
    // module_0 to module_9.
    hit.path = "src/module_" + std::to_string(f / 20) + "/file_" + std::to_string(f) + ".rs";
    for (std::size_t m = 0; m < per_file; ++m) {
      search::TextLineMatch lm;
      lm.line = 10 + m * 7;
      lm.text = "        let delay = backoff.next_delay(attempt_" + std::to_string(m) + "); // Retry the request";
      if (m % 4 != 3) lm.enclosing = search::EnclosingSymbol{"handler_" + std::to_string(m / 4), "fn",
                                                              static_cast<std::uint32_t>(m * 7),
                                                              static_cast<std::uint32_t>(m * 7 + 30)};
      hit.matches.push_back(std::move(lm));
    }
    // Keeps the total equal to the matches actually stored in `hits`.
    r.shown_matches += per_file;
    r.hits.push_back(std::move(hit));
  }
  return r;
}

const std::vector<std::string> kTerms{"retry", "backoff", "attempt"};

void BM_SearchTextPlainTerms(benchmark::State& state) {
  auto matches = static_cast<std::size_t>(state.range(0));
  // The matches are spread over 200 files, so arguments of 200, 2000 and 20000 give 1, 10 and 100
  // per file. An argument that is not a multiple of 200 would be rounded down here and skew the
  // per-match figure.
  fmtr::SearchTextOutcome outcome = search_result(200, matches / 200);
  std::optional<std::vector<std::string>> terms = kTerms;
  timed(state, [&] { benchmark::DoNotOptimize(fmtr::format_search_text_results(outcome, std::nullopt, terms, 0.9f)); },
        static_cast<double>(matches));
}
BENCHMARK(BM_SearchTextPlainTerms)->Arg(200)->Arg(2000)->Arg(20000)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_SearchTextSymbolLayout(benchmark::State& state) {
  auto matches = static_cast<std::size_t>(state.range(0));
  fmtr::SearchTextOutcome outcome = search_result(200, matches / 200);
  std::optional<std::string> by = std::string("symbol");
  timed(state, [&] { benchmark::DoNotOptimize(fmtr::format_search_text_results(outcome, by, std::nullopt, 0.9f)); },
        static_cast<double>(matches));
}
BENCHMARK(BM_SearchTextSymbolLayout)->Arg(200)->Arg(2000)->Arg(20000)->Iterations(300)->Unit(benchmark::kMicrosecond);

// A file of `lines` lines of about 40 bytes each.
std::string file_text(std::size_t bytes) {
  std::string out;
  // The loop stops after the line that crosses `bytes`, so the text overshoots by less than one
  // line. A line is under 64 bytes, so this reserve avoids any regrowth.
  out.reserve(bytes + 64);
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += "    let value_" + std::to_string(i) + " = compute(input, " + std::to_string(i % 97) + ");\n";
  }
  return out;
}

std::shared_ptr<const tessarin::live_index::IndexedFile> indexed(std::string content) {
  auto f = std::make_shared<tessarin::live_index::IndexedFile>();
  f->relative_path = "src/big.rs";
  f->content = std::move(content);
  return f;
}

// Built on the first call and shared by later ones; callers that need to change or give away the
// text must copy it.
const std::string& one_mb() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; i < 25000; ++i) {
      std::string line = "    let value_" + std::to_string(i) + " = compute(input, offset);";
      // Lines are 41 to 45 characters long at this point, so this always cuts them. With the
      // newline each is 40 bytes, and 25000 of them make exactly 1,000,000.
      line.resize(39, ' ');
      t += line + "\n";
    }
    // Puts the only match in the last line, so a search from the top has to pass the whole text.
    // Six characters replace six, leaving the size unchanged.
    t.replace(t.size() - 20, 6, "NEEDLE");
    return t;
  }();
  return text;
}

void BM_NumberedChunkView1MB(benchmark::State& state) {
  auto file = indexed(one_mb());
  fmtr::FileViewOptions o;
  o.chunk_index = 1;
  o.max_lines = 25000;
  timed(state, [&] { benchmark::DoNotOptimize(fmtr::render_file_content(file, o)); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file->content.size()));
}
BENCHMARK(BM_NumberedChunkView1MB)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_AroundMatchView1MB(benchmark::State& state) {
  auto file = indexed(one_mb());
  fmtr::FileViewOptions o;
  // Lower case, while the text holds only NEEDLE, so a hit depends on the renderer ignoring case.
  o.around_match = "needle";
  timed(state, [&] { benchmark::DoNotOptimize(fmtr::render_file_content(file, o)); });
}
BENCHMARK(BM_AroundMatchView1MB)->Iterations(200)->Unit(benchmark::kMicrosecond);

// Times `cut(copy of text)` per iteration, the copy made outside the clock,
// and fails when an uncut answer was copied instead of moved.
template <typename F>
void timed_moved_cut(benchmark::State& state, const std::string& text, bool expect_uncut, F&& cut) {
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = text;
    // A string this long lives on the heap, and moving it hands over the same buffer. An equal
    // address after `cut` therefore shows that the text was passed through without a copy.
    const char* before = copy.data();
    state.ResumeTiming();
    auto t0 = Clock::now();
    std::string out = cut(std::move(copy));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (expect_uncut && out.data() != before) state.SkipWithError("copied although nothing was cut");
    benchmark::DoNotOptimize(out);
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
}

// Arg 0: nothing is cut; 1: cut.
void BM_TruncateToTokenBudget1MB(benchmark::State& state) {
  // The text has 1,000,000 bytes, so the first budget allows a token for each byte, while the
  // second would need 100 bytes per token to fit.
  std::uint64_t budget = state.range(0) == 0 ? 1000000 : 10000;
  timed_moved_cut(state, one_mb(), state.range(0) == 0,
                  [&](std::string t) { return fmtr::truncate_to_token_budget(std::move(t), budget); });
}
BENCHMARK(BM_TruncateToTokenBudget1MB)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_CapFileContentOutput(benchmark::State& state) {
  // 59000 bytes are 1475 whole lines of 40. This length has to stay within the cap, or the uncut
  // check fails the case.
  const std::string text = state.range(0) == 0 ? one_mb().substr(0, 59000) : one_mb();
  timed_moved_cut(state, text, state.range(0) == 0,
                  [](std::string t) { return fmtr::cap_file_content_output(std::move(t)); });
}
BENCHMARK(BM_CapFileContentOutput)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_FileViewBySize(benchmark::State& state) {
  auto file = indexed(file_text(static_cast<std::size_t>(state.range(0))));
  fmtr::FileViewOptions o;
  o.chunk_index = 1;
  o.max_lines = UINT32_MAX;
  // The unit is a KiB, so the counter reads as nanoseconds per KiB and can be compared across the
  // three sizes.
  timed(state, [&] { benchmark::DoNotOptimize(fmtr::render_file_content(file, o)); },
        static_cast<double>(file->content.size()) / 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file->content.size()));
}
BENCHMARK(BM_FileViewBySize)->Arg(100 << 10)->Arg(1 << 20)->Arg(10 << 20)->Iterations(30)->Unit(benchmark::kMicrosecond);

std::vector<tessarin::live_index::FileEntry> entries(std::size_t n) {
  std::vector<tessarin::live_index::FileEntry> out;
  for (std::size_t i = 0; i < n; ++i) {
    // The four moduli share no factor, so directory paths repeat only after 7 * 13 * 5 * 3 = 1365
    // files. With 1000 files each has its own leaf directory; with 10000 each leaf holds 7 or 8.
    std::string path = "src/d" + std::to_string(i % 7) + "/e" + std::to_string(i % 13) + "/f" + std::to_string(i % 5) +
                       "/g" + std::to_string(i % 3) + "/file_" + std::to_string(i) + ".rs";
    out.push_back({std::move(path), i % 17, tessarin::live_index::NoiseClass::None, tessarin::parsing::LanguageId::Rust});
  }
  // Generation order jumps between directories; sorting by path puts the files of one directory
  // next to each other.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

void BM_FormatRepoMapDepth5(benchmark::State& state) {
  auto files = entries(static_cast<std::size_t>(state.range(0)));
  std::vector<tessarin::live_index::SkippedFile> skipped;
  timed(state, [&] { benchmark::DoNotOptimize(fmtr::format_repo_map(files, skipped, "", 5)); });
}
BENCHMARK(BM_FormatRepoMapDepth5)->Arg(1000)->Arg(10000)->Iterations(100)->Unit(benchmark::kMicrosecond);

void BM_SuggestSimilarPaths(benchmark::State& state) {
  auto index = tessarin::live_index::new_empty_live_index();
  for (const auto& e : entries(static_cast<std::size_t>(state.range(0)))) {
    tessarin::live_index::IndexedFile f;
    f.relative_path = e.path;
    tessarin::live_index::add_file_derived_entries(index, e.path, std::move(f));
  }
  // Not found by name, so the stem scan walks every path.
  timed(state, [&] { benchmark::DoNotOptimize(fmtr::suggest_similar_paths(index, "lib/zzparser.py")); });
}
BENCHMARK(BM_SuggestSimilarPaths)->Arg(1000)->Arg(10000)->Iterations(100)->Unit(benchmark::kMicrosecond);

// Time of one run of a program with its output sent to /dev/null.
double run_discarding_output(const std::vector<std::string>& argv) {
  auto t0 = Clock::now();
  // A failed run yields -1 in place of a time. Since callers take the median, a negative p50_us
  // means more than half the runs failed.
  if (!tessarin::bench::run_to_end(argv)) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The files rg and cat read: the search result's lines, each followed by a
// line that does not match, and the 1 MB file. Removed at exit.
struct Corpus {
  // The process id keeps benches running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("tessarin_format_bench_" + std::to_string(getpid()));
  Corpus() {
    fs::create_directories(dir);
    auto result = search_result(200, 10);
    for (const auto& hit : result.hits) {
      fs::path p = dir / hit.path;
      fs::create_directories(p.parent_path());
      std::ofstream out(p);
      for (const auto& m : hit.matches) out << m.text << "\n" << "fn unrelated() {}\n";
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any program reads it.
    std::ofstream(dir / "big.txt") << one_mb();
  }
  ~Corpus() {
    std::error_code ec;
    // The error_code overload reports a failed removal through `ec` instead of throwing out of the
    // destructor.
    fs::remove_all(dir, ec);
  }
};

// The corpus is written on the first call, which both callers make before their loops, so runs
// that select neither case create no files.
const fs::path& rg_corpus() {
  static const Corpus corpus;
  return corpus.dir;
}

void BM_RipgrepPrinting2000Lines(benchmark::State& state) {
  const fs::path& d = rg_corpus();
  std::vector<double> us;
  // The time includes starting the process. The pattern occurs in all 2000 generated match lines
  // and in none of the filler; -j1 holds rg to one thread and --no-config keeps a user's settings
  // out.
  for (auto _ : state) us.push_back(run_discarding_output({"rg", "-n", "--no-config", "-j1", "Retry the", (d / "src").string()}));
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
}
BENCHMARK(BM_RipgrepPrinting2000Lines)->Iterations(50)->Unit(benchmark::kMicrosecond);

void BM_CatNumbering1MB(benchmark::State& state) {
  const fs::path& d = rg_corpus();
  std::vector<double> us;
  // Numbers the same 25000 lines that BM_NumberedChunkView1MB renders.
  for (auto _ : state) us.push_back(run_discarding_output({"cat", "-n", (d / "big.txt").string()}));
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
}
BENCHMARK(BM_CatNumbering1MB)->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace
