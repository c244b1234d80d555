// The health reports on generated projects of 1,000 and 10,000 files:
//   HealthCompact / HealthFull: the reports without stores (p50/p99 in ms);
//   HealthFullStores: the full report with a 10,000-row frecency table and a
//     100,000-line hook adoption log;
//   HealthFirstAfterPublish: the first full report after a new version is
//     published (its status view is built then);
//   FrecencySection against `sqlite3` running the same SELECT, and the hook
//     log count against `awk -F'\t'` over the same log, in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "live_index/build/file_indexing.h"
#include "live_index/build/load.h"
#include "live_index/ranking/frecency.h"
#include "live_index/version/shared_index.h"
#include "mcp/mcp_server.h"
#include "project_gen.h"
#include "spawn.h"
#include "tools/render/health_report.h"
#include "tools/render/health_sections.h"

namespace {

namespace fs = std::filesystem;
namespace fmtns = tessarin::tools::render;
using Clock = std::chrono::steady_clock;
using namespace tessarin;

// Both sizes are fixed and do not depend on the project's file count, so the 1,000 and 10,000 file
// variants carry the same stores.
constexpr int kFrecencyRows = 10000;
constexpr int kLogLines = 100000;

// A generated project together with its loaded index and the tool context that reads it. Instances
// live in the cache of project() until the process ends, so benchmarks may hold references to
// them.
struct Project {
  fs::path root;
  std::shared_ptr<live_index::SharedIndex> shared;
  std::unique_ptr<tools::ToolContext> server;
  std::string first_path;
};

// The name has no process id, so a later run meets the same directories again. Plain and stores
// variants are kept apart, so the reports without stores do not find the database and log written
// for the others.
fs::path bench_dir(std::size_t files, bool stores) {
  return fs::temp_directory_path() / fmt::format("tessarin-health-bench-{}-{}", files, stores ? "stores" : "plain");
}

// Fills the frecency table, the session file and the adoption log. The generated project must
// exist first, since the two streams do not create directories.
void write_stores(const fs::path& root) {
  auto conn = live_index::open_frecency_db(live_index::frecency_db_path(root));
  if (!conn) std::abort();
  (void)conn->exec("BEGIN");
  // OR REPLACE lets the insert go through when the directory still holds a database from an
  // earlier run.
  auto st = conn->prepare("INSERT OR REPLACE INTO frecency (path, last_access_ts, hit_count) VALUES (?1, ?2, ?3)");
  if (!st) std::abort();
  const std::int64_t now = live_index::frecency_now();
  // Row 100 is src/dir3/file100.rs, accessed 3,700 seconds ago, with 1 + 100 % 13 = 10 hits. The
  // largest age is 9,999 * 37 = 369,963 seconds, so the modulo on the age does not wrap at this
  // row count.
  for (int i = 0; i < kFrecencyRows; ++i) {
    st->reset();
    (void)st->bind_text(1, fmt::format("src/dir{}/file{}.rs", i % 97, i));
    (void)st->bind_int64(2, now - (i * 37) % 2000000);
    (void)st->bind_int64(3, 1 + i % 13);
    (void)st->run();
  }
  (void)conn->exec("COMMIT");
  std::ofstream session(root / ".tessarin" / "sidecar.linux.session");
  // The id must match the one in the log lines below and in the awk program, or the counts would
  // cover no lines.
  session << "sess-1\n";
  std::ofstream log(root / ".tessarin" / "hook-adoption.log");
  const char* workflows[] = {"source-read", "source-search", "repo-start", "prompt-context", "post-edit-impact"};
  // "routed" stands twice, so two fifths of the lines have that outcome and there are four
  // distinct outcomes.
  const char* outcomes[] = {"routed", "no-sidecar", "sidecar-error", "daemon-fallback", "routed"};
  for (int i = 0; i < kLogLines; ++i)
    log << (i % 3 == 0 ? "sess-0" : "sess-1") << '\t' << workflows[i % 5] << '\t' << outcomes[(i / 5) % 5] << '\t'
        << "2026-01-01T00:00:00Z\t" << i << '\n';
}

// Builds a project on first request and hands out the cached one afterwards, so the benchmarks
// with the same arguments share one index and one set of files. A change made by one of them is
// seen by those that run later.
Project& project(std::size_t files, bool stores) {
  static std::map<std::pair<std::size_t, bool>, std::unique_ptr<Project>> cache;
  auto& slot = cache[{files, stores}];
  if (slot) return *slot;
  slot = std::make_unique<Project>();
  slot->root = bench_dir(files, stores);
  const auto gen = bench::generate_project(slot->root, files);
  slot->first_path = gen.paths.front();
  auto loaded = live_index::load_project(slot->root);
  // A failed set-up ends the process, so no benchmark can measure a half-built project.
  if (!loaded.ok()) std::abort();
  slot->shared = *loaded;
  if (stores) {
    write_stores(slot->root);
    // A session that bumps frecency keeps the store open for its lifetime, as a serving process does.
    setenv("TESSARIN_FRECENCY", "1", 1);
    // This path is the one row 0 was written under, so the bump refers to an existing entry.
    live_index::bump_frecency(slot->root, std::vector<std::string>{"src/dir0/file0.rs"});
    // Building a stores project leaves the variable unset, so callers must create their StoreEnv
    // after calling project(), not before.
    unsetenv("TESSARIN_FRECENCY");
  }
  slot->server = std::make_unique<tools::ToolContext>(
      tools::new_tool_context("bench", nullptr, slot->root, analytics::new_token_stats()));
  // Points the context at the index loaded above; the reports take the context as their argument
  // and would otherwise not see the generated files.
  slot->server->shared_index = slot->shared;
  return *slot;
}

// Sets or clears the frecency switch for one benchmark's scope. The environment belongs to the
// whole process, so two of these must not overlap.
struct StoreEnv {
  explicit StoreEnv(bool on) {
    if (on) {
      setenv("TESSARIN_FRECENCY", "1", 1);
    } else {
      unsetenv("TESSARIN_FRECENCY");
    }
  }
  // The variable is removed whatever it held before; an earlier value is not restored.
  ~StoreEnv() { unsetenv("TESSARIN_FRECENCY"); }
};

// Sorts the caller's samples in place and adds no counters when there are none. With 300 samples
// p50 is index 150 and p99 index 297; with 100 samples p99 is index 99, the slowest run.
void report_percentiles(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// Keeps a sample per iteration, because the library itself reports just an average. The callable
// must return a value, since its result is passed to DoNotOptimize.
template <typename F>
void timed(benchmark::State& state, F&& f) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(f());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  report_percentiles(state, ms);
}

void BM_HealthCompact(benchmark::State& state) {
  Project& p = project(static_cast<std::size_t>(state.range(0)), false);
  StoreEnv env(false);
  (void)fmtns::render_compact_health(*p.server, {}, fmtns::health_now());  // the view is built
  timed(state, [&] { return fmtns::render_compact_health(*p.server, {}, fmtns::health_now()); });
}
BENCHMARK(BM_HealthCompact)->Arg(1000)->Arg(10000)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_HealthFull(benchmark::State& state) {
  Project& p = project(static_cast<std::size_t>(state.range(0)), false);
  StoreEnv env(false);
  (void)fmtns::render_health_report(*p.server, {}, fmtns::health_now());
  timed(state, [&] { return fmtns::render_health_report(*p.server, {}, fmtns::health_now()); });
}
BENCHMARK(BM_HealthFull)->Arg(1000)->Arg(10000)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_HealthFullStores(benchmark::State& state) {
  Project& p = project(static_cast<std::size_t>(state.range(0)), true);
  // Created after project(), whose first build unsets the variable this sets.
  StoreEnv env(true);
  (void)fmtns::render_health_report(*p.server, {}, fmtns::health_now());
  timed(state, [&] { return fmtns::render_health_report(*p.server, {}, fmtns::health_now()); });
}
BENCHMARK(BM_HealthFullStores)->Arg(1000)->Arg(10000)->Iterations(100)->Unit(benchmark::kMillisecond);

// Each iteration changes a file, publishes it and then times a single report. There is no warm-up
// call, since the first report after the publish is the thing measured.
void BM_HealthFirstAfterPublish(benchmark::State& state) {
  Project& p = project(static_cast<std::size_t>(state.range(0)), false);
  StoreEnv env(false);
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A one-file change publishes a new version whose status view is not built yet.
    {
      // The counter makes the appended text different each time. The temporary stream closes at
      // the end of the statement, so the text is on disk before the update is applied.
      std::ofstream(p.root / p.first_path, std::ios::app) << "\n// change " << ++n << "\n";
    }
    // Held in a variable because the file pointer taken from it is used in the update call below.
    const auto before = live_index::load_live_index(*p.shared);
    const auto* file = before->file(p.first_path);
    (void)live_index::apply_indexed_file_update(p.shared, p.first_path, p.root / p.first_path,
                                                file != nullptr ? file->language : parsing::LanguageId::Rust,
                                                p.shared->project_generation.load());
    state.ResumeTiming();
    // The samples come from this clock and cover the report alone, without the cost of pausing and
    // resuming the library's timer.
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(fmtns::render_health_report(*p.server, {}, fmtns::health_now()));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  report_percentiles(state, ms);
}
BENCHMARK(BM_HealthFirstAfterPublish)->Arg(1000)->Arg(10000)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_FrecencySection(benchmark::State& state) {
  Project& p = project(1000, true);
  StoreEnv env(true);
  // Taken once, so all iterations render against the same moment.
  const std::int64_t now = live_index::frecency_now();
  timed(state, [&] { return fmtns::render_frecency_sections(p.root, now); });
}
BENCHMARK(BM_FrecencySection)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_Sqlite3Select(benchmark::State& state) {
  Project& p = project(1000, true);
  const std::string db = live_index::frecency_db_path(p.root).string();
  timed(state, [&] {
    // Reads the table that the section benchmark uses, since both ask for project(1000, true).
    // Process start and printing the 10,000 rows are part of the time.
    return bench::run_to_end({"sqlite3", db, "SELECT path, last_access_ts, hit_count FROM frecency"});
  });
}
BENCHMARK(BM_Sqlite3Select)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_HookLogCount(benchmark::State& state) {
  Project& p = project(1000, true);
  timed(state, [&] {
    // The session id is read from its file inside the timed part, as is the log.
    auto counts = fmtns::count_hook_adoption(p.root, fmtns::read_sidecar_session_id(p.root));
    return counts ? fmtns::render_hook_adoption(*counts) : std::string();
  });
}
BENCHMARK(BM_HookLogCount)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_AwkHookLogCount(benchmark::State& state) {
  Project& p = project(1000, true);
  const std::string log = (p.root / ".tessarin" / "hook-adoption.log").string();
  timed(state, [&] {
    // Counts sess-1 lines by workflow and outcome, columns 2 and 3, which gives 20 distinct pairs
    // from the generated log. `\t` reaches awk as a real tab.
    return bench::run_to_end({"awk", "-F\t", "$1 == \"sess-1\" { c[$2 \" \" $3]++ } END { for (k in c) print k, c[k] }",
                              log});
  });
}
BENCHMARK(BM_AwkHookLogCount)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
