// Path queries and path hints over 10,000 and 100,000 indexed paths (the
// Boost headers' path list repeated under numbered top folders, empty
// files), side by side with `fzf --filter` on the same list and queries; and
// the frecency store's bump and ranking read over a WAL file of 10,000 rows.
//
// Each case reports p50_us and p99_us over its iterations.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "live_index/ranking/frecency.h"
#include "live_index/ranking/path_ranking.h"
#include "spawn.h"

namespace tessarin::bench {
namespace {
namespace fs = std::filesystem;
using live_index::LiveIndex;

// Scans the directory once, on the first call, and hands out the same list afterwards. Paths are
// relative to /usr/include, so /usr/include/boost/asio.hpp becomes boost/asio.hpp.
const std::vector<std::string>& boost_headers() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    const fs::path include = "/usr/include";
    std::error_code ec;
    // With the error_code overloads a missing or unreadable directory ends the loop instead of
    // throwing, which leaves the list empty when Boost is not installed.
    for (auto it = fs::recursive_directory_iterator(include / "boost", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(it->path().lexically_relative(include).string());
    }
    // Directory iteration has no defined order; sorting makes the generated corpus the same from
    // run to run.
    std::sort(out.begin(), out.end());
    return out;
  }();
  return paths;
}

std::vector<std::string> path_list(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  const auto& base = boost_headers();
  // Without this return an empty base would loop forever, since the inner loop would add nothing
  // and the size would not reach n.
  if (base.empty()) return out;
  // Repeats the whole list under t00, t01 and so on and cuts the last round short: 3 base paths
  // and n = 7 give three under t00, three under t01 and one under t02.
  for (std::size_t top = 0; out.size() < n; ++top) {
    for (std::size_t i = 0; i < base.size() && out.size() < n; ++i) out.push_back(fmt::format("t{:02}/{}", top, base[i]));
  }
  return out;
}

// One index and the text file with the same paths, so both sides of the comparison search the same
// list.
struct Corpus {
  LiveIndex index;
  fs::path list_file;  // one path a line, for fzf
};

// Builds the corpus of a given size on first use and keeps it for the rest of the process, so the
// benchmarks of that size share it. The heap-allocated entry keeps its address when another size
// is added.
const Corpus& corpus(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Corpus>> built;
  auto& slot = built[n];
  if (!slot) {
    slot = std::make_unique<Corpus>();
    const std::vector<std::string> paths = path_list(n);
    slot->index = live_index::new_empty_live_index();
    for (const std::string& p : paths) {
      auto f = std::make_shared<live_index::IndexedFile>();
      f->relative_path = p;
      slot->index.files.set(p, std::move(f));
    }
    // Runs once after the loop, when all the files are in the index, instead of after each
    // insertion.
    live_index::assemble_derived_maps(slot->index);
    // The process id keeps simultaneous runs apart, and n keeps the two sizes apart.
    slot->list_file = fs::temp_directory_path() / fmt::format("tessarin_path_bench_{}_{}.txt", getpid(), n);
    std::ofstream out(slot->list_file);
    for (const std::string& p : paths) out << p << '\n';
  }
  return *slot;
}

// Keeps one sample per timed call, because percentiles cannot be recovered from the average the
// library reports.
struct Timings {
  std::vector<double> us;
  template <typename F>
  void time(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  void report(benchmark::State& state) {
    // With no samples, size() - 1 would wrap around and the lookup would read outside the vector.
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    // Picks by truncated index from the sorted samples: 15 samples give index 7 for p50 and 14,
    // the slowest, for p99. The clamp keeps q = 1 inside the vector.
    const auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }
};

struct QueryCase {
  const char* name;
  const char* text;
};
// Each entry drives a PathQuery case and an Fzf case with the same text; the name only labels the
// result.
const QueryCase kQueries[] = {
    {"file_name", "shared_ptr.hpp"}, {"partial_path", "asio/ip/tcp.hpp"}, {"two_words", "spirit parser"},
    {"two_bytes", "io"},             {"glob", "*/asio/*.hpp"},           {"miss", "zzqxv"},
};
const QueryCase kHints[] = {
    {"hint_unique_name", "t03/boost/asio.hpp"},
    {"hint_ambiguous_name", "config.hpp"},
    {"hint_scan", "shared_pt"},
};

// Fetches the corpus before the loop, so building it on first use stays out of the samples.
void BM_PathQuery(benchmark::State& state, const char* query) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  Timings t;
  for (auto _ : state) {
    t.time([&] {
      auto r = live_index::rank_file_candidates(c.index, query, 20, std::nullopt, nullptr, false, false);
      benchmark::DoNotOptimize(r);
    });
  }
  t.report(state);
}

void BM_PathHint(benchmark::State& state, const char* hint) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  Timings t;
  for (auto _ : state) {
    t.time([&] {
      auto r = live_index::resolve_path_hint(c.index, hint, false, false);
      benchmark::DoNotOptimize(r);
    });
  }
  t.report(state);
}

// fzf reads the same list from a file and writes its ranked matches to /dev/null.
void BM_Fzf(benchmark::State& state, const char* query) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  // Reports the case as skipped, not as a very fast run, when the binary is absent or not
  // executable.
  if (access("/usr/bin/fzf", X_OK) != 0) {
    state.SkipWithError("fzf is not installed (scripts/setup adds it)");
    return;
  }
  Timings t;
  for (auto _ : state) {
    t.time([&] {
      // Option and query form one argument, so the space in "spirit parser" does not split it. The
      // path pointer belongs to the cached corpus and outlives the call.
      tessarin::bench::run_to_end({"/usr/bin/fzf", std::string("--filter=") + query}, {.stdin_path = c.list_file.c_str()});
    });
  }
  t.report(state);
}

// A store on disk filled once, plus fifty of its paths for the benchmarks to ask about. The
// destructor removes the directory at process exit, since the only instance is a function-local
// static.
struct FrecencyFixture {
  fs::path root;
  std::vector<std::string> fifty;
  FrecencyFixture() {
    root = fs::temp_directory_path() / fmt::format("tessarin_frecency_bench_{}", getpid());
    // A killed run with the same process id may have left its directory behind; old rows would mix
    // with the new ones.
    fs::remove_all(root);
    fs::create_directories(root);
    auto conn = live_index::open_frecency_db(live_index::frecency_db_path(root));
    if (!conn) return;
    (void)conn->exec("BEGIN");
    // Prepared once and rebound for each row, inside one transaction, so the setup does not pay
    // for 10,000 separate commits.
    auto st = conn->prepare("INSERT INTO frecency VALUES (?1, ?2, ?3)");
    const auto& names = path_list(10000);
    // The second column rises by 1 per row and the third cycles through 1 to 7: row 0 gets 1, row
    // 6 gets 7, row 7 gets 1 again.
    for (std::size_t i = 0; i < names.size(); ++i) {
      st->reset();
      (void)st->bind_text(1, names[i]);
      (void)st->bind_int64(2, 1700000000 + static_cast<std::int64_t>(i));
      (void)st->bind_int64(3, static_cast<std::int64_t>(i % 7) + 1);
      (void)st->run();
    }
    (void)conn->exec("COMMIT");
    // A stride of 199 spreads the fifty over the list; the last index is 49 * 199 = 9751, within
    // the 10,000 requested.
    for (std::size_t i = 0; i < 50; ++i) fifty.push_back(names[i * 199]);
    // Set before the fixture is handed out, so the bump and load calls of the benchmarks run with
    // it in place.
    setenv("TESSARIN_FRECENCY", "persistent", 1);
  }
  ~FrecencyFixture() { fs::remove_all(root); }
};

FrecencyFixture& frecency_fixture() {
  static FrecencyFixture f;
  return f;
}

void BM_FrecencyBump(benchmark::State& state) {
  FrecencyFixture& f = frecency_fixture();
  std::size_t i = 0;
  Timings t;
  for (auto _ : state) {
    // Built outside the timed lambda. The index cycles, so iterations 0 and 50 bump the same path.
    const std::vector<std::string> one = {f.fifty[i++ % f.fifty.size()]};
    t.time([&] { live_index::bump_frecency(f.root, one); });
  }
  t.report(state);
}

void BM_FrecencyLoadForRanking(benchmark::State& state) {
  FrecencyFixture& f = frecency_fixture();
  live_index::bump_frecency(f.root, std::vector<std::string>{f.fifty.front()});  // registers the store
  // Read once, so all iterations rank against the same moment.
  const std::int64_t now = live_index::frecency_now();
  Timings t;
  for (auto _ : state) {
    t.time([&] {
      auto r = live_index::load_frecency_for_ranking(f.root, f.fifty, now);
      benchmark::DoNotOptimize(r);
    });
  }
  t.report(state);
}

// The benchmarks receive the query texts as plain pointers, which stay valid until they run
// because they point at string literals.
void register_all() {
  for (const QueryCase& q : kQueries) {
    benchmark::RegisterBenchmark(fmt::format("PathQuery/{}", q.name).c_str(), BM_PathQuery, q.text)
        ->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
    // Fixed at 15 iterations because a sample costs a whole process run. Real time is used since
    // the work happens in the child, whose CPU time is not the benchmark thread's.
    benchmark::RegisterBenchmark(fmt::format("Fzf/{}", q.name).c_str(), BM_Fzf, q.text)
        ->Arg(10000)->Arg(100000)->Iterations(15)->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  for (const QueryCase& h : kHints) {
    benchmark::RegisterBenchmark(fmt::format("PathHint/{}", h.name).c_str(), BM_PathHint, h.text)
        ->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("Frecency/bump_one_path_10k_rows", BM_FrecencyBump)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Frecency/load_for_ranking_50_paths", BM_FrecencyLoadForRanking)
      ->Unit(benchmark::kMicrosecond);
}

// The comma operator runs the registration during static initialisation and leaves 0 as the value.
const int registered = (register_all(), 0);

}  // namespace
}  // namespace tessarin::bench
