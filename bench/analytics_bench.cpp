// The usage records and the analytics command, each beside its comparison
// in the same run: an offer to the disabled queue from 8 threads (p99) beside
// one `ping` round trip over stdio; `analytics summary`, `export --limit 1000`
// and `status` over a million rows beside the sqlite3 CLI running the same
// statements (skipped when sqlite3 is not on PATH).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "analytics/queue.h"
#include "spawn.h"
#include "stdio_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tessarin;

// Times the built binary's analytics subcommands as whole child processes against the sqlite3 CLI,
// and in-process calls to record_tool_call_analytics against pings to a server. The benchmarks
// share one database, built on first use; each CLI benchmark asks for its path before side_by_side
// starts a clock, so filling the table is not counted. Each benchmark runs one library iteration
// and takes its own samples inside it, so the figures to read are the counters.
constexpr int kRuns = 11;
constexpr int kRows = 1000000;

// Sorts its own copy, so the caller's samples keep their order, and picks element floor(q * n),
// held to the last one. Eleven samples give index 5, the median, for q = 0.5, and index 11 cut to
// 10, the maximum, for q = 1.0. There must be at least one sample.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// The process id in the folder name keeps two runs at the same time apart. The folder is also the
// project the ping server is started on.
struct Fixture {
  fs::path dir;
  fs::path db;
  Fixture() {
    dir = fs::temp_directory_path() / fmt::format("tessarin-analytics-bench-{}", ::getpid());
    fs::create_directories(dir / ".git");
    fs::create_directories(dir / "src");
    std::ofstream(dir / "src/lib.rs") << "pub fn alpha() {}\n";
    db = dir / "analytics.db";
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    // One INSERT fed by a recursive counter is one transaction, where separate inserts would
    // commit a million times. Values follow from i alone, so the data is the same on every run: i
    // = 6 becomes tool6, 6 bytes, 1 token (6 / 4 in integers), 6 ms, success 0, 'found'.
    sqlite3_exec(h,
                 "CREATE TABLE analytics_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                 "CREATE TABLE analytics_tool_calls (id INTEGER PRIMARY KEY AUTOINCREMENT, tool_name TEXT NOT NULL,"
                 " surface TEXT NOT NULL, configured_scope TEXT NOT NULL, response_bytes INTEGER NOT NULL,"
                 " estimated_tokens INTEGER, duration_ms INTEGER NOT NULL, success INTEGER NOT NULL,"
                 " outcome_class TEXT NOT NULL, capability_state_json TEXT NOT NULL);"
                 "CREATE INDEX idx_analytics_tool_calls_tool_outcome ON analytics_tool_calls (tool_name, outcome_class);"
                 "INSERT INTO analytics_meta VALUES ('schema_version', '1');"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)"
                 " INSERT INTO analytics_tool_calls (tool_name, surface, configured_scope, response_bytes,"
                 " estimated_tokens, duration_ms, success, outcome_class, capability_state_json)"
                 " SELECT 'tool' || (i % 37), 'mcp', 'project', i, i / 4, i % 100, i % 2,"
                 " CASE i % 3 WHEN 0 THEN 'found' WHEN 1 THEN 'not_found' ELSE 'empty_result' END, '[]' FROM n;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(h);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double run_ms(const std::vector<std::string>& args) {
  const auto t0 = Clock::now();
  bench::run_to_end(args, {nullptr, true, nullptr});
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// p50 of ours and of the comparison, interleaved run by run.
void side_by_side(benchmark::State& state, const std::vector<std::string>& ours, const std::vector<std::string>& theirs) {
  // Probed once, before the loop; a missing CLI costs only its own counters, and ours are still
  // reported.
  const bool have_cli = !theirs.empty() && bench::run_to_end({"sqlite3", "-version"}, {nullptr, true, nullptr});
  std::vector<double> a, b;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      a.push_back(run_ms(ours));
      if (have_cli) b.push_back(run_ms(theirs));
    }
  }
  state.counters["ours_p50_ms"] = percentile(a, 0.5);
  state.counters["ours_max_ms"] = percentile(a, 1.0);
  if (have_cli) {
    state.counters["sqlite3_p50_ms"] = percentile(b, 0.5);
    state.counters["ratio_p50"] = percentile(a, 0.5) / percentile(b, 0.5);
  }
}

void BM_DisabledOfferBesidePing(benchmark::State& state) {
  analytics::AnalyticsCell cell;
  cell.store(analytics::new_analytics_queue(fs::path("/r")));
  constexpr int kThreads = 8, kPerThread = 200000;
  std::vector<double> p99s;
  for (auto _ : state) {
    // Each thread's samples on lines of their own: vectors side by side would
    // share the lines their ends are written to, and every push would be
    // timed as a miss of the offer.
    struct alignas(128) Samples {
      std::vector<double> v;
    };
    // Sized before any thread starts and not resized after, so each thread can write its own
    // element without a lock.
    std::vector<Samples> lat(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
      pool.emplace_back([&, t] {
        lat[t].v.reserve(kPerThread);
        ready.fetch_add(1);
        // A spinning gate: no thread offers until all eight have counted themselves in, or the
        // early ones would be timed without contention.
        while (ready.load() < kThreads) {
        }
        for (int i = 0; i < kPerThread; ++i) {
          const auto t0 = Clock::now();
          analytics::record_tool_call_analytics(cell, "search_text", 1234, 0, 5000, analytics::OutcomeClass::Found);
          // The second clock read is an argument, taken before push_back runs, so storing the
          // sample is not part of the time.
          lat[t].v.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& th : pool) th.join();
    // Percentiles come from the merged 1,600,000 samples, not from an average of threads: p99 is
    // index 1,584,000, with 15,999 samples above it.
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.v.begin(), l.v.end());
    state.counters["offer_p50_ns"] = percentile(all, 0.5);
    state.counters["offer_p99_ns"] = percentile(all, 0.99);
  }
  // One ping over stdio, the comparison.
  bench::Server server(fixture().dir);
  std::vector<double> pings;
  for (int i = 0; i < 200 && server.ok(); ++i) {
    const auto t0 = Clock::now();
    server.send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", i + 1));
    server.read_line();
    pings.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  // percentile needs a sample, and a server that did not start gives none.
  if (!pings.empty()) state.counters["ping_p50_ns"] = percentile(pings, 0.5);
}
BENCHMARK(BM_DisabledOfferBesidePing)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Summary(benchmark::State& state) {
  const std::string db = fixture().db.string();
  // A million rows over 37 names give tool1 27,028 and the other 36 names 27,027 each, so the
  // tie-break on name decides all but the first of the top 20. The six statements share one
  // sqlite3 process, so each side pays for one start-up.
  side_by_side(state, {bench::server_binary().string(), "analytics", "summary", "--db-path", db},
               {"sqlite3", db,
                "SELECT COUNT(*) FROM analytics_tool_calls; SELECT COUNT(*) FROM analytics_tool_calls WHERE success = 1;"
                " SELECT COUNT(*) FROM analytics_tool_calls WHERE success = 0; SELECT MAX(id) FROM analytics_tool_calls;"
                " SELECT tool_name, COUNT(*) FROM analytics_tool_calls GROUP BY tool_name ORDER BY COUNT(*) DESC,"
                " tool_name ASC LIMIT 20; SELECT outcome_class, COUNT(*) FROM analytics_tool_calls GROUP BY"
                " outcome_class ORDER BY COUNT(*) DESC, outcome_class ASC LIMIT 20;"});
}
BENCHMARK(BM_Summary)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Export1000(benchmark::State& state) {
  const std::string db = fixture().db.string();
  // The newest ids, 1,000,000 down to 999,001, are reached by walking the primary key backwards,
  // so the query's cost follows the limit and not the table size.
  side_by_side(state, {bench::server_binary().string(), "analytics", "export", "--limit", "1000", "--db-path", db},
               {"sqlite3", "-json", db,
                "SELECT id, tool_name, surface, configured_scope, response_bytes, estimated_tokens, duration_ms,"
                " success, outcome_class, capability_state_json FROM analytics_tool_calls ORDER BY id DESC LIMIT 1000"});
}
BENCHMARK(BM_Export1000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Status(benchmark::State& state) {
  const std::string db = fixture().db.string();
  // SQLite stores no row total, so this count passes over a million entries.
  side_by_side(state, {bench::server_binary().string(), "analytics", "status", "--db-path", db},
               {"sqlite3", db, "SELECT COUNT(*) FROM analytics_tool_calls"});
}
BENCHMARK(BM_Status)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
