// Full project load over a generated tree (about 10,000 files / 100 MB by
// default) or a real checkout, next to the bare parse of the same files,
// `ctags -R` and `rg --files` on the same tree, in one run.
//   TESSARIN_BENCH_FILES=N     number of generated files (default 10000)
//   TESSARIN_BENCH_TREE=path   a real tree instead of the generated one
//   TESSARIN_BENCH_IN_PROCESS=1  no child processes (heap profiles)
//   TESSARIN_BENCH_TREES=a:b:…  real trees for the per-tree rows below
// Per-tree rows (one set for each tree of TESSARIN_BENCH_TREES, named by
// its last component): the walk to the file list at 1 and 8 threads beside
// `rg --files`, the load at 8 threads beside `ctags -R`, and the load's
// phases one after another in one child (walk, read, parse, symbol walk and
// reference queries, records, trigrams, derived maps, publish), each in
// CPU-seconds of the whole process (`<phase>_cpu_s`) and wall seconds.
// Start-up: the built server's `initialize` answer (from the start of the
// process to its answer line) on an empty project, on the tree without a
// snapshot and on the tree restored from one, beside `rg --version`.
// Each load and parse runs in a child process of its own (a fresh indexing
// pool of the given size, its own peak RSS), at 1, 2, 4 and 8 threads.
// peak_over_src is the peak RSS above the empty-project baseline per indexed
// source byte; after_over_src the same once the load is done, and
// after_anon_over_src that of anonymous memory alone (without the pages of
// the executable, its grammar tables among them, that parsing reads in).
// heap_live_MB, heap_held_MB and rss_MB: the allocator's live bytes, what it
// holds from the system, and the RSS, once loaded (before the trim).
// SessionPeak: a session of the built server on the tree, described there.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "discovery/admission.h"
#include "discovery/discover.h"
#include "live_index/build/file_indexing.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/build/load.h"
#include "live_index/persist/snapshot.h"
#include "live_index/trigram/trigram.h"
#include "live_index/trigram/trigram_runs.h"
#include "live_index/version/store.h"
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

// CPU-seconds (user + system) of the children waited for so far.
double children_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double seconds = 0;
  double files = 0;
  double source_bytes = 0;
  double peak_over_baseline = 0;
  double after_over_baseline = 0;
  double after_anon_over_baseline = 0;
  // Once loaded, before the trim: the allocator's live bytes, what it holds
  // from the system (arenas and mapped blocks), and the whole RSS.
  double heap_live = 0;
  double heap_held = 0;
  double rss_before_trim = 0;
  double postings = 0;  // the trigram index's own bytes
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
  if (f.heap_held > 0) {
    state.counters["heap_live_MB"] = f.heap_live / 1e6;
    state.counters["heap_held_MB"] = f.heap_held / 1e6;
    state.counters["rss_MB"] = f.rss_before_trim / 1e6;
  }
  if (f.postings > 0) state.counters["postings_MB"] = f.postings / 1e6;
}

void BM_ProjectLoad(benchmark::State& state) {
  const fs::path& root = tree();
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const double children_before = children_cpu_seconds();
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
      f.postings = static_cast<double>(index->trigrams.memory_bytes());
      f.peak_over_baseline = peak_rss_bytes() - baseline;
      const struct mallinfo2 heap = mallinfo2();
      f.heap_live = static_cast<double>(heap.uordblks + heap.hblkhd);
      f.heap_held = static_cast<double>(heap.arena + heap.hblkhd);
      f.rss_before_trim = rss_bytes();
      malloc_trim(0);
      f.after_over_baseline = rss_bytes() - baseline;
      f.after_anon_over_baseline = anon_rss_bytes() - anon_baseline;
      return f;
    }));
    // The child's CPU, the empty load before it included: on a shared
    // machine the wall time of a thread count says what cores it got, this
    // what work it did.
    state.counters["cpu_s"] = children_cpu_seconds() - children_before;
  }
}
BENCHMARK(BM_ProjectLoad)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The content of a file the load admits, by the same two checks; nothing
// for any other.
std::optional<std::string> admitted_content(const discovery::DiscoveredFile& d) {
  std::error_code ec;
  const auto size = static_cast<std::uint64_t>(fs::file_size(d.absolute_path, ec));
  if (ec || discovery::classify_file_admission(d.absolute_path, size, std::nullopt).tier !=
                discovery::AdmissionTier::Indexed)
    return std::nullopt;
  auto content = platform::read_file(d.absolute_path);
  if (!content || discovery::classify_file_admission(d.absolute_path, size, std::string_view(*content)).tier !=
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

// A whole session of the built server on the tree, from a cold start
// without a snapshot: the load, the git history, the watcher, the settled
// checkpoint's write, a few answers, and the end. Its peak RSS
// (`session_peak_over_src`) and its RSS once settled (`steady_over_src`),
// each above an empty project's session, per indexed source byte.
struct SessionFigures {
  double peak_kib = 0;
  double steady_kib = 0;
  bool ok = false;
};

SessionFigures session_figures(const fs::path& root) {
  SessionFigures out;
  const fs::path snapshot = live_index::persist::snapshot_path(root);
  std::error_code ec;
  fs::remove(snapshot, ec);
  bench::Server server(root);
  if (!server.ok()) return out;
  for (int i = 0; i < 120000 && !fs::exists(snapshot); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!fs::exists(snapshot)) return out;
  // The history pass and the watcher's start run beside the checkpoint;
  // the answers below wait behind neither.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::uint64_t id = 1;
  for (const char* args : {R"({"query":"main"})", R"({"query":"size"})"})
    (void)bench::call_and_wait(server, id++, "search_symbols", args);
  (void)bench::call_and_wait(server, id++, "search_text", R"({"query":"return"})");
  (void)bench::call_and_wait(server, id++, "what_changed", "{}");
  out.steady_kib = static_cast<double>(server.rss_kib());
  server.close_input();
  int status = 0;
  rusage ru{};
  if (::wait4(server.pid(), &status, 0, &ru) != server.pid()) return out;
  out.peak_kib = static_cast<double>(ru.ru_maxrss);
  out.ok = true;
  return out;
}

void BM_SessionPeak(benchmark::State& state) {
  const fs::path& root = tree();
  // The session starts with the rebuild, which also parses files over 1 MiB.
  const Figures source = in_child(8, [&] {
    Figures f;
    auto shared = live_index::new_shared_index(live_index::new_empty_live_index());
    if (live_index::build_reload_data(*shared, root).ok())
      live_index::load_live_index(*shared)->files.for_each(
          [&](const std::string&, const std::shared_ptr<const live_index::IndexedFile>& file) {
            f.source_bytes += static_cast<double>(file->content.size());
          });
    return f;
  });
  const fs::path empty = fs::temp_directory_path() / fmt::format("tessarin-load-bench-session-{}", getpid());
  fs::create_directories(empty / ".git");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const SessionFigures base = session_figures(empty);
    const SessionFigures full = session_figures(root);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!base.ok || !full.ok || source.source_bytes <= 0) {
      state.SkipWithError("a session failed");
      continue;
    }
    state.counters["source_MB"] = source.source_bytes / 1e6;
    state.counters["session_peak_MB"] = (full.peak_kib - base.peak_kib) * 1024.0 / 1e6;
    state.counters["session_peak_over_src"] = (full.peak_kib - base.peak_kib) * 1024.0 / source.source_bytes;
    state.counters["steady_over_src"] = (full.steady_kib - base.steady_kib) * 1024.0 / source.source_bytes;
  }
  fs::remove_all(empty);
}
BENCHMARK(BM_SessionPeak)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CtagsRecursive(benchmark::State& state) {
  for (auto _ : state) {
    const double s = bench::ctags_recursive_seconds(tree());
    if (s < 0) state.SkipWithError("ctags failed");
    state.SetIterationTime(std::max(s, 0.0));
  }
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

// CPU-seconds (user + system, every thread) this process has spent.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

std::vector<fs::path> real_trees() {
  std::vector<fs::path> out;
  const char* v = std::getenv("TESSARIN_BENCH_TREES");
  if (v == nullptr) return out;
  std::stringstream in(v);
  for (std::string part; std::getline(in, part, ':');)
    if (!part.empty()) out.emplace_back(part);
  return out;
}

std::string tree_label(const fs::path& root) {
  fs::path p = root;
  while (!p.empty() && p.filename().empty()) p = p.parent_path();
  return p.filename().string();
}

// Children send back a fixed block: the figures and up to kPhases phases.
constexpr std::size_t kPhases = 9;
struct PhaseFigures {
  Figures figures;
  double cpu[kPhases] = {};
  double wall[kPhases] = {};
};
constexpr const char* kPhaseNames[kPhases] = {"walk",    "discover", "read",    "parse",  "symbols_refs",
                                              "records", "trigram",  "derived", "publish"};

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// With TESSARIN_BENCH_COSTLIEST=N, the index CPU (parse, symbols and
// references) by language and of the N costliest files, on stderr.
void print_costliest_files(const std::vector<discovery::DiscoveredFile>& found,
                           const std::vector<std::optional<std::string>>& contents, const std::vector<double>& cpu) {
  const char* v = std::getenv("TESSARIN_BENCH_COSTLIEST");
  if (v == nullptr) return;
  const std::size_t n = std::strtoul(v, nullptr, 10);
  std::vector<std::pair<std::string, std::array<double, 3>>> by_language;  // cpu, files, bytes
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!contents[i]) continue;
    const std::string name(parsing::language_name(found[i].language));
    auto it = std::find_if(by_language.begin(), by_language.end(), [&](const auto& l) { return l.first == name; });
    if (it == by_language.end()) it = by_language.insert(by_language.end(), {name, {0, 0, 0}});
    it->second[0] += cpu[i];
    it->second[1] += 1;
    it->second[2] += static_cast<double>(contents[i]->size());
  }
  std::sort(by_language.begin(), by_language.end(), [](const auto& a, const auto& b) { return a.second[0] > b.second[0]; });
  for (const auto& [name, f] : by_language)
    fprintf(stderr, "language %-12s cpu %8.3f s  files %6.0f  MB %8.2f  us/KB %7.2f\n", name.c_str(), f[0], f[1],
            f[2] / 1e6, f[0] * 1e6 / std::max(1.0, f[2] / 1e3));
  std::vector<std::size_t> order(found.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cpu[a] > cpu[b]; });
  for (std::size_t k = 0; k < std::min(n, order.size()); ++k) {
    const std::size_t i = order[k];
    fprintf(stderr, "file %8.3f s  %9zu B  %s\n", cpu[i], contents[i] ? contents[i]->size() : 0,
            found[i].relative_path.c_str());
  }
}

PhaseFigures phases_in_child(const std::function<PhaseFigures()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("TESSARIN_INDEXING_THREADS", "8", 1);
    PhaseFigures f = work();
    f.figures.ok = true;
    ssize_t n = write(fds[1], &f, sizeof f);
    _exit(n == static_cast<ssize_t>(sizeof f) ? 0 : 1);
  }
  close(fds[1]);
  PhaseFigures f;
  if (pid < 0 || read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f = {};
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return f;
}

// The walk alone, as the load runs it: files listed below the canonical root.
std::size_t walked_files(const fs::path& root, bool parallel) {
  discovery::WalkOptions options;
  if (parallel) live_index::use_indexing_pool(options);
  std::size_t n = 0;
  discovery::walk(platform::canonical_or_same(root), options, [&](const discovery::WalkEntry& e) {
    if (e.type == discovery::WalkEntry::Type::file) ++n;
  });
  return n;
}

void BM_TreeWalk(benchmark::State& state, fs::path root) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    report(state, in_child(threads, [&] {
      Figures f;
      (void)live_index::indexing_pool();  // the pool's start is not the walk's
      const double start = now_seconds();
      f.files = static_cast<double>(walked_files(root, threads > 1));
      f.seconds = now_seconds() - start;
      return f;
    }));
  }
}

void BM_TreeLoad(benchmark::State& state, fs::path root) {
  for (auto _ : state) {
    const double cpu_before_children = children_cpu_seconds();
    Figures f = in_child(8, [&] {
      Figures r;
      const double start = now_seconds();
      auto shared = live_index::load_project(root);
      r.seconds = now_seconds() - start;
      if (shared) r.files = static_cast<double>(live_index::load_live_index(**shared)->files.size());
      return r;
    });
    report(state, f);
    state.counters["cpu_s"] = children_cpu_seconds() - cpu_before_children;
  }
}

void BM_TreePhases(benchmark::State& state, fs::path root) {
  for (auto _ : state) {
    PhaseFigures p = phases_in_child([&] {
      PhaseFigures r;
      live_index::IndexingPool& pool = live_index::indexing_pool();
      std::size_t phase = 0;
      double cpu = cpu_seconds(), wall = now_seconds();
      auto mark = [&] {
        const double c = cpu_seconds(), w = now_seconds();
        r.cpu[phase] = c - cpu;
        r.wall[phase] = w - wall;
        cpu = c;
        wall = w;
        ++phase;
      };
      benchmark::DoNotOptimize(walked_files(root, true));
      mark();
      discovery::WalkOptions options;
      live_index::use_indexing_pool(options);
      auto found = discovery::discover_files(root, options, nullptr);
      mark();
      if (!found) return r;
      std::vector<std::optional<std::string>> contents(found->size());
      pool.parallel_for(found->size(), [&](std::size_t i) { contents[i] = admitted_content((*found)[i]); });
      mark();
      // The parse alone, then parse with the symbol walk and the reference
      // queries: the second less the first is what the walk and queries add.
      pool.parallel_for(found->size(), [&](std::size_t i) {
        const TSLanguage* grammar =
            contents[i] && !parsing::is_config_language((*found)[i].language) ? parsing::grammar_for_language((*found)[i].language) : nullptr;
        if (grammar == nullptr) return;
        TSParser* parser = ts_parser_new();
        if (ts_parser_set_language(parser, grammar)) {
          bool stopped = false;
          if (TSTree* t = parsing::parse_with_budget(parser, *contents[i], parsing::kParseBudget, stopped)) ts_tree_delete(t);
        }
        ts_parser_delete(parser);
      });
      mark();
      std::vector<std::optional<live_index::FileIndexResult>> results(found->size());
      std::vector<double> file_cpu(found->size(), 0);
      pool.parallel_for(found->size(), [&](std::size_t i) {
        const discovery::DiscoveredFile& d = (*found)[i];
        const double start = thread_cpu_seconds();
        if (contents[i]) results[i] = live_index::index_file_content(d.relative_path, *contents[i], d.language, d.path_tags);
        file_cpu[i] = thread_cpu_seconds() - start;
      });
      print_costliest_files(*found, contents, file_cpu);
      r.cpu[phase] = -r.cpu[phase - 1];  // the parse is counted once
      r.wall[phase] = -r.wall[phase - 1];
      {
        const double c = cpu_seconds(), w = now_seconds();
        r.cpu[phase] += c - cpu;
        r.wall[phase] += w - wall;
        cpu = c;
        wall = w;
        ++phase;
      }
      std::vector<std::pair<std::string, live_index::IndexedFile>> pairs;
      for (std::size_t i = 0; i < found->size(); ++i) {
        if (!results[i]) continue;
        r.figures.source_bytes += static_cast<double>(contents[i]->size());
        pairs.emplace_back((*found)[i].relative_path,
                           live_index::build_indexed_file(std::move(*results[i]), std::move(*contents[i])));
      }
      results = {};
      contents = {};
      live_index::CircuitBreaker breaker = live_index::new_circuit_breaker();
      live_index::FileMap files;
      live_index::fill_file_map_with_breaker(std::move(pairs), breaker, files);
      r.figures.files = static_cast<double>(files.size());
      mark();
      // The trigram extraction the full build does first, alone.
      std::vector<const live_index::IndexedFile*> records;
      files.for_each([&](const std::string&, const std::shared_ptr<const live_index::IndexedFile>& f) { records.push_back(f.get()); });
      std::vector<live_index::FileTrigramRuns> runs(records.size());
      pool.parallel_for(records.size(), [&](std::size_t i) {
        runs[i] = live_index::lowered_trigram_runs(records[i]->content);
      });
      live_index::release_trigram_marks();
      runs = {};
      mark();
      live_index::FullBuild built = live_index::assemble_full_build(std::move(files));
      mark();
      live_index::LiveIndex index = live_index::new_empty_live_index();
      live_index::install_full_build(index, std::move(built));
      index.is_empty = false;
      auto shared = live_index::new_shared_index(std::move(index));
      benchmark::DoNotOptimize(shared);
      mark();
      return r;
    });
    if (!p.figures.ok) {
      state.SkipWithError("the measuring child failed");
      continue;
    }
    double total = 0;
    for (std::size_t i = 0; i < kPhases; ++i) {
      state.counters[std::string(kPhaseNames[i]) + "_cpu_s"] = p.cpu[i];
      state.counters[std::string(kPhaseNames[i]) + "_wall_s"] = p.wall[i];
      if (i != 0) total += p.wall[i];  // the walk is in the discovery too
    }
    state.counters["files"] = p.figures.files;
    state.counters["source_MB"] = p.figures.source_bytes / 1e6;
    state.SetIterationTime(total);
  }
}

void BM_TreeRipgrepFiles(benchmark::State& state, fs::path root) {
  for (auto _ : state) state.SetIterationTime(seconds_of(fmt::format("rg --files '{}' > /dev/null 2>&1", root.string())));
}

void BM_TreeCtags(benchmark::State& state, fs::path root) {
  for (auto _ : state) {
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const double s = bench::ctags_recursive_seconds(root);
    if (s < 0) state.SkipWithError("ctags failed");
    state.SetIterationTime(std::max(s, 0.0));
    getrusage(RUSAGE_CHILDREN, &after);
    auto secs = [](const rusage& ru) {
      return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    };
    state.counters["cpu_s"] = secs(after) - secs(before);
  }
}

// The per-tree rows, interleaved: each tree's walk beside ripgrep's and its
// load beside ctags', so a pair shares the machine's load of the moment.
const bool g_tree_rows = [] {
  for (const fs::path& root : real_trees()) {
    const std::string label = tree_label(root);
    for (int repeat = 0; repeat < 2; ++repeat) {
      benchmark::RegisterBenchmark(("TreeWalk/" + label).c_str(), BM_TreeWalk, root)
          ->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
      benchmark::RegisterBenchmark(("TreeRipgrepFiles/" + label).c_str(), BM_TreeRipgrepFiles, root)
          ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
    }
    benchmark::RegisterBenchmark(("TreeLoad/" + label).c_str(), BM_TreeLoad, root)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
    benchmark::RegisterBenchmark(("TreeCtags/" + label).c_str(), BM_TreeCtags, root)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
    benchmark::RegisterBenchmark(("TreePhases/" + label).c_str(), BM_TreePhases, root)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
  }
  return true;
}();

}  // namespace
