// Index version cost: a full build from generated files, then single-file
// replacements through the shared handle. Reports the replacement p50/p99
// and the index's memory (content + symbols + postings, references shown
// apart) against the source bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hash/sha256.h"
#include "live_index/version/shared_index.h"
#include "live_index/version/store.h"

namespace tl = tessarin::live_index;
namespace tp = tessarin::parsing;

namespace {

// Builds an in-memory index from synthetic C-like files and times work on it after the build. A
// fixed-seed word list feeds the file generator; the build step stores the generated records under
// numbered paths, derives the lookup maps, measures memory and moves the index into a shared
// handle. Both benchmarks then regenerate a randomly chosen file under its existing path and
// publish it through that handle, so the file count stays constant. One times the replacement
// itself, the other the status read that follows it.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    std::mt19937 rng(7);
    const char* parts[] = {"get", "set", "index", "file", "path", "name", "value", "count", "buffer", "node",
                           "tree", "load", "store", "parse", "read", "write", "map", "list", "item", "key",
                           "user", "config", "error", "result", "state", "handle", "query", "cache", "entry", "size"};
    for (int i = 0; i < 3000; ++i) {
      std::string s = parts[rng() % 30];
      s += "_";
      s += parts[rng() % 30];
      if (rng() % 3 == 0) s += std::to_string(rng() % 100);
      w.push_back(s);
    }
    return w;
  }();
  return words;
}

// About `bytes` of C-like text with symbols and references.
tl::IndexedFile generate_file(const std::string& path, std::size_t bytes, std::mt19937& rng) {
  const auto& vocab = vocabulary();
  // Zipf-like choice: a few names are everywhere, most are rare.
  auto word = [&]() -> const std::string& {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    // Cubing u crowds the picks toward the front of the list: u = 0.5 gives 0.125 * 2999, index
    // 374, so about half of all picks fall in the first 375 of 3000 entries.
    return vocab[static_cast<std::size_t>(std::pow(u, 3.0) * (vocab.size() - 1))];
  };
  std::string content;
  content.reserve(bytes + 256);
  tl::FileIndexResult r;
  r.relative_path = path;
  r.language = tp::LanguageId::C;
  std::uint32_t line = 0;
  // The size is checked only between functions, so the text ends on a complete function and can
  // run past `bytes`.
  while (content.size() < bytes) {
    tp::SymbolRecord s;
    s.name = word();
    s.kind = tp::SymbolKind::Function;
    s.byte_start = static_cast<std::uint32_t>(content.size());
    s.line_start = line;
    content += "static int " + s.name + "(struct " + word() + " *" + word() + ", int " + word() + ") {\n";
    ++line;
    const int body = 3 + static_cast<int>(rng() % 8);
    for (int i = 0; i < body; ++i) {
      const std::string& callee = word();
      tp::ReferenceRecord ref;
      ref.name = callee;
      // Taken before the line is appended, with 4 for the indent. With 100 bytes so far and an
      // 8-letter callee, the reference spans 104 to 112, end exclusive.
      ref.byte_start = static_cast<std::uint32_t>(content.size() + 4);
      ref.byte_end = ref.byte_start + static_cast<std::uint32_t>(callee.size());
      ref.line_start = ref.line_end = line;
      r.references.push_back(ref);
      content += "    " + callee + "(" + word() + "->" + word() + ", " + std::to_string(rng() % 1000) + ");\n";
      ++line;
    }
    content += "    return 0;\n}\n\n";
    // One line each for the return, the closing brace and the blank line. The symbol's end is
    // therefore exclusive and equals the start of the next function.
    line += 3;
    s.byte_end = static_cast<std::uint32_t>(content.size());
    s.line_end = line;
    r.symbols.push_back(s);
  }
  // Hash and size must be taken here, because the next statement moves the content away.
  r.content_hash = tessarin::hash::sha256_hex(content);
  r.size = content.size();
  return tl::build_indexed_file(std::move(r), std::move(content));
}

// The file name carries i itself, so paths are unique and the same i always gives the same path,
// which is what makes a later write a replacement. For example, 100 gives src/mod3/sub9/file100.c.
std::string path_for(std::size_t i) {
  return "src/mod" + std::to_string(i % 97) + "/sub" + std::to_string(i % 13) + "/file" + std::to_string(i) + ".c";
}

// Resident memory from the second field of statm, which counts pages; 0 if the file can't be read.
std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

// The byte counts and build time describe the index as first built; later replacements don't
// update them.
struct Fixture {
  std::shared_ptr<tl::SharedIndex> shared;
  std::size_t source_bytes = 0;
  std::size_t index_bytes = 0;
  std::size_t content_bytes = 0, symbol_bytes = 0, reference_bytes = 0, posting_bytes = 0;
  double rss_delta = 0;  // signed: a trim can leave RSS below where the build began
  double build_seconds = 0;
};

Fixture build(std::size_t files) {
  Fixture fx;
  std::mt19937 rng(42);
  const std::size_t before = rss_bytes();
  tl::LiveIndex idx = tl::new_empty_live_index();
  idx.is_empty = false;
  idx.load_source = tl::IndexLoadSource::FreshLoad;
  std::vector<tl::IndexedFile> generated;
  for (std::size_t i = 0; i < files; ++i) {
    auto f = generate_file(path_for(i), 10000, rng);
    // Size and path are read before the record is moved into the map.
    fx.source_bytes += f.content.size();
    std::string p = f.relative_path;
    idx.files.set(p, std::make_shared<const tl::IndexedFile>(std::move(f)));
  }
  // Only the derived maps are timed; generating the text and building the per-file records are
  // already done.
  const auto t0 = std::chrono::steady_clock::now();
  tl::assemble_derived_maps(idx);
  fx.build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  idx.files.for_each([&](const std::string&, const std::shared_ptr<const tl::IndexedFile>& f) {
    // Capacity rather than size, so spare room in the string counts as index memory.
    fx.content_bytes += f->content.capacity();
    for (const auto& s : f->symbols) fx.symbol_bytes += sizeof(s);  // names sit in the shared name table
    fx.reference_bytes += f->references.memory_bytes();
  });
  // All sizes must be read before the index is moved into the shared handle below.
  fx.posting_bytes = idx.trigrams.memory_bytes();
  fx.index_bytes = fx.content_bytes + fx.symbol_bytes + fx.posting_bytes;
  fx.shared = tl::new_shared_index(std::move(idx));
  // Both readings become doubles before the subtraction, since an unsigned difference would wrap
  // when memory shrank.
  fx.rss_delta = static_cast<double>(rss_bytes()) - static_cast<double>(before);
  return fx;
}

void BM_SingleFileReplace(benchmark::State& state) {
  const std::size_t files = static_cast<std::size_t>(state.range(0));
  // Arg 2 = 0 keeps every change in the delta (no background fold), to
  // show what the folds cost the writer.
  const std::size_t saved_bound = tl::trigram_fold_bound();
  // Set before the build, so the build and every replacement run under the same bound.
  if (state.range(1) == 0) tl::set_trigram_fold_bound(SIZE_MAX);
  Fixture fx = build(files);
  std::mt19937 rng(99);
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    // Files are drawn with repetition, so one file can be replaced several times in a run.
    const std::size_t i = rng() % files;
    // Generated while the timer is paused, so that neither the framework's time nor the samples
    // include making the text.
    tl::IndexedFile next = generate_file(path_for(i), 10000, rng);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    tl::replace_indexed_file(*fx.shared, path_for(i), std::move(next));
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  // Needs the samples sorted. The index is rounded down: with 2000 samples, p99 reads 0.99 * 1999
  // = 1979, leaving 20 slower ones above it.
  auto pct = [&](double p) { return samples.empty() ? 0.0 : samples[static_cast<std::size_t>(p * (samples.size() - 1))]; };
  state.counters["p50_us"] = pct(0.5);
  state.counters["p99_us"] = pct(0.99);
  state.counters["source_MB"] = static_cast<double>(fx.source_bytes) / 1e6;
  state.counters["index_MB"] = static_cast<double>(fx.index_bytes) / 1e6;
  state.counters["index_x_source"] = static_cast<double>(fx.index_bytes) / static_cast<double>(fx.source_bytes);
  state.counters["content_MB"] = static_cast<double>(fx.content_bytes) / 1e6;
  state.counters["symbols_MB"] = static_cast<double>(fx.symbol_bytes) / 1e6;
  state.counters["refs_MB"] = static_cast<double>(fx.reference_bytes) / 1e6;
  state.counters["postings_MB"] = static_cast<double>(fx.posting_bytes) / 1e6;
  state.counters["rss_MB"] = fx.rss_delta / 1e6;
  state.counters["build_s"] = fx.build_seconds;
  // The bound outlives this function, so it is put back for the benchmarks that run afterwards.
  tl::set_trigram_fold_bound(saved_bound);
}
// The first status read after each single-file change (every tool call
// reads it): status_p50_us as served, walk_p50_us for the walk over every
// file that builds the view from scratch.
void BM_StatusAfterReplace(benchmark::State& state) {
  const std::size_t files = static_cast<std::size_t>(state.range(0));
  Fixture fx = build(files);
  (void)tl::load_index_status_view(*fx.shared);
  std::mt19937 rng(99);
  std::vector<double> served, walked;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t i = rng() % files;
    // The replacement is untimed, but it must come before each read so that the read meets a newly
    // changed index.
    tl::replace_indexed_file(*fx.shared, path_for(i), generate_file(path_for(i), 10000, rng));
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(tl::load_index_status_view(*fx.shared));
    served.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    // The version is fetched before the clock restarts, so the walk's sample covers building the
    // view alone.
    auto version = tl::load_live_index(*fx.shared);
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(tl::build_index_status_view(*version, 0));
    walked.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    state.ResumeTiming();
  }
  // Sorts the caller's vector in place and takes the upper middle: index 250 of 500 samples.
  auto p50 = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["status_p50_us"] = p50(served);
  state.counters["walk_p50_us"] = p50(walked);
}
BENCHMARK(BM_StatusAfterReplace)->Arg(1000)->Arg(10000)->Iterations(500)->Unit(benchmark::kMicrosecond);

// Arguments are the file count and the fold switch, where 0 turns folding off. The iteration count
// is fixed so that each percentile rests on 2000 samples.
BENCHMARK(BM_SingleFileReplace)
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
