// Full project load over a generated tree (about 10,000 files / 100 MB by
// default), next to `ctags -R` and `rg --files` on the same tree.
//   TESSARIN_BENCH_FILES=N       number of files (default 10000)
//   TESSARIN_INDEXING_THREADS=T  indexing threads (run once per T to see scaling)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "live_index/load.h"
#include "live_index/shared_index.h"

namespace fs = std::filesystem;
using namespace tessarin;

namespace {

std::size_t file_count() {
  const char* v = std::getenv("TESSARIN_BENCH_FILES");
  return v ? std::strtoul(v, nullptr, 10) : 10000;
}

std::string body(std::size_t i, const std::string& ext) {
  std::string out;
  for (int k = 0; out.size() < 10000; ++k) {
    if (ext == "rs") out += fmt::format("/// Doc {k}\npub fn f{i}_{k}(x: u32) -> u32 {{ let y = x + {k}; helper_{k}(y) }}\n\n", fmt::arg("i", i), fmt::arg("k", k));
    else if (ext == "py") out += fmt::format("def f{}_{}(x):\n    y = x + {}\n    return helper(y)\n\n", i, k, k);
    else if (ext == "ts") out += fmt::format("export function f{}_{}(x: number): number {{ return helper(x + {}); }}\n", i, k, k);
    else if (ext == "go") out += fmt::format("func F{}_{}(x int) int {{ return helper(x + {}) }}\n\n", i, k, k);
    else if (ext == "java") out += fmt::format("class C{}_{} {{ int f(int x) {{ return helper(x + {}); }} }}\n", i, k, k);
    else if (ext == "c") out += fmt::format("int f{}_{}(int x) {{ return helper(x + {}); }}\n", i, k, k);
    else out += fmt::format("namespace n{} {{ int f{}(int x) {{ return helper(x + {}); }} }}\n", k, i, k);
  }
  if (ext == "go") out = "package p\n\n" + out;
  return out;
}

const fs::path& tree() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / fmt::format("tessarin-load-bench-{}", file_count());
    if (!fs::exists(r / ".complete")) {
      static const char* kExt[] = {"rs", "py", "ts", "go", "java", "c", "cpp"};
      for (std::size_t i = 0; i < file_count(); ++i) {
        std::string ext = kExt[i % 7];
        fs::path p = r / fmt::format("pkg{}/mod{}/file{}.{}", i % 50, i % 13, i, ext);
        fs::create_directories(p.parent_path());
        std::ofstream(p) << body(i, ext);
      }
      std::ofstream(r / ".complete") << "ok";
    }
    return r;
  }();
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
