// Full project load over a generated tree (about 10,000 files / 100 MB by
// default), next to `ctags -R` and `rg --files` on the same tree.
//   TESSARIN_BENCH_FILES=N       number of files (default 10000)
//   TESSARIN_INDEXING_THREADS=T  indexing threads (run once per T to see scaling)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "live_index/load.h"
#include "live_index/shared_index.h"
#include "load_tree.h"

namespace fs = std::filesystem;
using namespace tessarin;

namespace {

std::size_t file_count() {
  const char* v = std::getenv("TESSARIN_BENCH_FILES");
  return v ? std::strtoul(v, nullptr, 10) : 10000;
}

const fs::path& tree() {
  static const fs::path root = bench::generated_load_tree(file_count());
  return root;
}

double seconds_of(const std::string& cmd) {
  auto start = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  (void)rc;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ProjectLoad(benchmark::State& state) {
  const fs::path& root = tree();
  std::size_t files = 0;
  for (auto _ : state) {
    auto shared = live_index::load_project(root);
    if (!shared) {
      state.SkipWithError(shared.error().message().c_str());
      return;
    }
    files = live_index::load_live_index(**shared)->files.size();
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["files"] = static_cast<double>(files);
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ProjectLoad)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Rebuild(benchmark::State& state) {
  const fs::path& root = tree();
  auto shared = live_index::new_shared_index(live_index::new_empty_live_index());
  for (auto _ : state) {
    auto r = live_index::build_reload_data(*shared, root);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CtagsRecursive(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(seconds_of(fmt::format("cd '{}' && ctags -R -f /dev/null . 2>/dev/null", tree().string())));
}
BENCHMARK(BM_CtagsRecursive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RipgrepFiles(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(seconds_of(fmt::format("rg --files '{}' > /dev/null 2>&1", tree().string())));
}
BENCHMARK(BM_RipgrepFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
