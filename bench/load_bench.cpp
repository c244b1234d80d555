// Full project load over a generated tree (about 10,000 files / 100 MB by
// default) or a real checkout, next to the bare parse of the same files,
// `ctags -R` and `rg --files` on the same tree, in one run.
//   TESSARIN_BENCH_FILES=N     number of generated files (default 10000)
//   TESSARIN_BENCH_TREE=path   a real tree instead of the generated one
//   TESSARIN_BENCH_IN_PROCESS=1  no child processes (heap profiles)
// Start-up: the built server's `initialize` answer (from the start of the
// process to its answer line) on an empty project, on the tree without a
// snapshot and on the tree restored from one, beside `rg --version`.
// Each load and parse runs in a child process of its own (a fresh indexing
// pool of the given size, its own peak RSS), at 1, 2, 4 and 8 threads.
// peak_over_src is the peak RSS above the empty-project baseline per indexed
// source byte; after_over_src the same once the load is done, and
// after_anon_over_src that of anonymous memory alone (without the pages of
// the executable, its grammar tables among them, that parsing reads in).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "discovery/admission.h"
#include "discovery/discover.h"
#include "live_index/build/file_indexing.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/build/load.h"
#include "live_index/persist/snapshot.h"
#include "live_index/version/shared_index.h"
#include "load_tree.h"
#include "parsing/languages/languages.h"
#include "parsing/parse.h"
#include "platform/platform.h"
#include "proc_status.h"
#include "spawn.h"
#include "stdio_server.h"

namespace fs = std::filesystem;
using namespace tessarin;

namespace {

std::size_t file_count() {
  const char* v = std::getenv("TESSARIN_BENCH_FILES");
  return v ? std::strtoul(v, nullptr, 10) : 10000;
}

const fs::path& tree() {
  static const fs::path root = [] {
    if (const char* given = std::getenv("TESSARIN_BENCH_TREE")) return fs::path(given);
    return bench::generated_load_tree(file_count());
  }();
  return root;
}

double seconds_of(const std::string& cmd) {
  auto start = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  (void)rc;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double peak_rss_bytes() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) * 1024.0;
}

double rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double anon_rss_bytes() { return static_cast<double>(bench::status_kib("RssAnon:")) * 1024.0; }

struct Figures {
  double seconds = 0;
  double files = 0;
  double source_bytes = 0;
  double peak_over_baseline = 0;
  double after_over_baseline = 0;
  double after_anon_over_baseline = 0;
  bool ok = false;
};

// Runs `work` in a child process with `threads` indexing threads, so that
// every measurement starts from a fresh process and pool; in this process
// when TESSARIN_BENCH_IN_PROCESS is set (for a heap profiler, which follows
// no fork), with the pool the environment gave.
Figures in_child(std::size_t threads, const std::function<Figures()>& work) {
  if (std::getenv("TESSARIN_BENCH_IN_PROCESS") != nullptr) {
    Figures f = work();
    f.ok = true;
    return f;
  }
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("TESSARIN_INDEXING_THREADS", std::to_string(threads).c_str(), 1);
    Figures f = work();
    f.ok = true;
    ssize_t n = write(fds[1], &f, sizeof f);
    _exit(n == static_cast<ssize_t>(sizeof f) ? 0 : 1);
  }
  close(fds[1]);
  Figures f;
  if (pid < 0 || read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f = {};
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return f;
}

// The empty project's footprint: the pool, the grammars and the logger up.
double baseline_after_empty_load() {
  const fs::path empty = fs::temp_directory_path() / fmt::format("tessarin-load-bench-empty-{}", getpid());
  fs::create_directories(empty);
  (void)live_index::load_project(empty);
  fs::remove_all(empty);
  malloc_trim(0);
  return peak_rss_bytes();
}

void report(benchmark::State& state, const Figures& f) {
  if (!f.ok) {
    state.SkipWithError("the measuring child failed");
    return;
  }
  state.SetIterationTime(f.seconds);
  state.counters["files"] = f.files;
  state.counters["source_MB"] = f.source_bytes / 1e6;
  state.counters["peak_MB"] = f.peak_over_baseline / 1e6;
  if (f.source_bytes > 0) {
    state.counters["peak_over_src"] = f.peak_over_baseline / f.source_bytes;
    state.counters["after_over_src"] = f.after_over_baseline / f.source_bytes;
    if (f.after_anon_over_baseline > 0) state.counters["after_anon_over_src"] = f.after_anon_over_baseline / f.source_bytes;
  }
}

void BM_ProjectLoad(benchmark::State& state) {
  const fs::path& root = tree();
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    report(state, in_child(threads, [&] {
      Figures f;
      const double baseline = baseline_after_empty_load();
      const double anon_baseline = anon_rss_bytes();
      const double start = now_seconds();
      auto shared = live_index::load_project(root);
      f.seconds = now_seconds() - start;
      if (!shared) return f;
      auto index = live_index::load_live_index(**shared);
      f.files = static_cast<double>(index->files.size());
      index->files.for_each([&](const std::string&, const std::shared_ptr<const live_index::IndexedFile>& file) {
        f.source_bytes += static_cast<double>(file->content.size());
      });
      f.peak_over_baseline = peak_rss_bytes() - baseline;
      malloc_trim(0);
      f.after_over_baseline = rss_bytes() - baseline;
      f.after_anon_over_baseline = anon_rss_bytes() - anon_baseline;
      return f;
    }));
  }
}
BENCHMARK(BM_ProjectLoad)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The content of a file the load admits, by the same two checks; nothing
// for any other.
std::optional<std::string> admitted_content(const discovery::DiscoveredFile& d) {
  std::error_code ec;
  const auto size = static_cast<std::uint64_t>(fs::file_size(d.absolute_path, ec));
  if (ec || discovery::classify_file_admission(d.absolute_path.string(), size, std::nullopt).tier !=
                discovery::AdmissionTier::Indexed)
    return std::nullopt;
  auto content = platform::read_file(d.absolute_path);
  if (!content || discovery::classify_file_admission(d.absolute_path.string(), size, std::string_view(*content)).tier !=
                      discovery::AdmissionTier::Indexed)
    return std::nullopt;
  return std::move(*content);
}

// One parse row: for each iteration, in a child with `threads` indexing
// threads, `work(found, pool, f)` over the tree's discovered files on a pool
// of that size. It times itself and fills `f`.
template <typename Work>
void parse_row(benchmark::State& state, const char* pool_name, Work&& work) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    report(state, in_child(threads, [&] {
      Figures f;
      auto found = discovery::discover_files(tree(), {}, nullptr);
      if (!found) return f;
      live_index::IndexingPool pool(threads, live_index::kDefaultStackBytes, pool_name);
      work(*found, pool, f);
      return f;
    }));
  }
}

// Read and parse of the same files on the same threads, nothing else.
void BM_BareParse(benchmark::State& state) {
  parse_row(state, "bench-parse", [](const std::vector<discovery::DiscoveredFile>& found, live_index::IndexingPool& pool,
                                     Figures& f) {
    std::vector<double> sizes(found.size(), 0);
    std::atomic<std::size_t> parsed_files{0};
    const double start = now_seconds();
    pool.parallel_for(found.size(), [&](std::size_t i) {
      const discovery::DiscoveredFile& d = found[i];
      auto content = admitted_content(d);
      if (!content) return;
      auto parsed = live_index::index_file_content(d.relative_path, *content, d.language, d.path_tags);
      benchmark::DoNotOptimize(parsed);
      sizes[i] = static_cast<double>(content->size());
      parsed_files.fetch_add(1, std::memory_order_relaxed);
    });
    f.seconds = now_seconds() - start;
    f.files = static_cast<double>(parsed_files.load());
    for (double s : sizes) f.source_bytes += s;
  });
}
BENCHMARK(BM_BareParse)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The tree-sitter parse alone of the same files, on the same threads: no
// symbol walk, no reference query, no copy of a record. No load of these
// files can be faster than this on as many threads. One parser a thread,
// kept across files, as the load keeps it.
void BM_TreeSitterParseOnly(benchmark::State& state) {
  parse_row(state, "bench-ts", [](const std::vector<discovery::DiscoveredFile>& found, live_index::IndexingPool& pool,
                                  Figures& f) {
    // Read first, so that the figure is the parse's alone.
    std::vector<std::string> contents(found.size());
    std::vector<const TSLanguage*> grammars(found.size(), nullptr);
    for (std::size_t i = 0; i < found.size(); ++i) {
      const discovery::DiscoveredFile& d = found[i];
      if (parsing::is_config_language(d.language)) continue;
      auto content = admitted_content(d);
      if (!content) continue;
      grammars[i] = parsing::grammar_for_language(d.language);
      if (grammars[i] != nullptr) contents[i] = std::move(*content);
    }
    struct ThreadParser {
      TSParser* parser = ts_parser_new();
      const TSLanguage* language = nullptr;
      ~ThreadParser() { ts_parser_delete(parser); }
    };
    std::atomic<std::size_t> parsed_files{0};
    const double start = now_seconds();
    pool.parallel_for(found.size(), [&](std::size_t i) {
      if (grammars[i] == nullptr) return;
      thread_local ThreadParser cached;
      if (cached.language != grammars[i] && ts_parser_set_language(cached.parser, grammars[i])) cached.language = grammars[i];
      if (cached.language != grammars[i]) return;
      bool stopped = false;
      TSTree* t = parsing::parse_with_budget(cached.parser, contents[i], parsing::kParseBudget, stopped);
      ts_parser_reset(cached.parser);
      if (t != nullptr) {
        ts_tree_delete(t);
        parsed_files.fetch_add(1, std::memory_order_relaxed);
      }
    });
    f.seconds = now_seconds() - start;
    f.files = static_cast<double>(parsed_files.load());
    for (std::size_t i = 0; i < contents.size(); ++i)
      if (grammars[i] != nullptr) f.source_bytes += static_cast<double>(contents[i].size());
  });
}
BENCHMARK(BM_TreeSitterParseOnly)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Rebuild(benchmark::State& state) {
  const fs::path& root = tree();
  auto shared = live_index::new_shared_index(live_index::new_empty_live_index());
  for (auto _ : state) {
    report(state, in_child(8, [&] {
      Figures f;
      const double start = now_seconds();
      auto r = live_index::build_reload_data(*shared, root);
      f.seconds = now_seconds() - start;
      f.files = static_cast<double>(live_index::load_live_index(*shared)->files.size());
      (void)r;
      return f;
    }));
  }
}
BENCHMARK(BM_Rebuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CtagsRecursive(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(seconds_of(fmt::format("cd '{}' && ctags -R -f /dev/null . 2>/dev/null", tree().string())));
}
BENCHMARK(BM_CtagsRecursive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RipgrepFiles(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(seconds_of(fmt::format("rg --files '{}' > /dev/null 2>&1", tree().string())));
}
BENCHMARK(BM_RipgrepFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Seconds from the start of the server to its answer to `initialize`.
double initialize_seconds(const fs::path& root) {
  const double start = now_seconds();
  bench::Server server(root);
  const double answered = now_seconds() - start;
  return server.ok() ? answered : -1;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Arg 0: an empty project; 1: the tree, no snapshot (a cold build starts
// beside the answer); 2: the tree restored from the snapshot its first run left.
void BM_Initialize(benchmark::State& state) {
  fs::path root;
  if (state.range(0) == 0) {
    root = fs::temp_directory_path() / fmt::format("tessarin-load-bench-init-{}", getpid());
    fs::create_directories(root / ".git");
  } else {
    root = tree();
  }
  const fs::path snapshot = root / ".tessarin";
  if (state.range(0) == 2) {
    // Written by a load of its own, so this process stays small.
    (void)in_child(8, [&] {
      if (auto shared = live_index::load_project(root)) (void)live_index::persist::write_current_snapshot(**shared);
      return Figures{};
    });
  }
  for (auto _ : state) {
    std::vector<double> runs;
    for (int i = 0; i < 9; ++i) {
      if (state.range(0) == 1) fs::remove_all(snapshot);
      runs.push_back(initialize_seconds(root));
    }
    state.SetIterationTime(median_of(runs));
  }
  fs::remove_all(snapshot);
  if (state.range(0) == 0) fs::remove_all(root);
}
BENCHMARK(BM_Initialize)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RipgrepVersion(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> runs;
    for (int i = 0; i < 9; ++i) {
      const double start = now_seconds();
      bench::run_to_end({"rg", "--version"});
      runs.push_back(now_seconds() - start);
    }
    state.SetIterationTime(median_of(runs));
  }
}
BENCHMARK(BM_RipgrepVersion)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
