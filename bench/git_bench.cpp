// Git history and co-change coupling, each figure beside the comparison
// program on the same repository: history walks beside `git log`, the
// partner query beside the same SELECT through `sqlite3`.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "live_index/coupling/partners.h"
#include "live_index/coupling/sql.h"
#include "live_index/coupling/store.h"
#include "live_index/coupling/sync.h"
#include "live_index/relations/git_temporal.h"
#include "live_index/version/store.h"
#include "spawn.h"
#include "worktree/routing.h"

namespace {

namespace fs = std::filesystem;
using namespace tessarin;

// Whole seconds since the Unix epoch, the unit fast-import expects in a committer line, so the
// result goes into the stream unconverted.
std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// 10,000 commits over 2,000 files, 1-10 files each, the newest a minute apart.
const fs::path& history_repo() {
  // The initialiser of a function-local static runs once, on the first call; later callers get the
  // same directory. The other repositories and stores here are built from it, so its path must
  // stay unchanged for the whole process.
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("tessarin-git-bench-{}", ::getpid());
    fs::create_directories(d);
    bench::run_to_end({"git", "init", "-q", "-b", "main", d.string()}, {nullptr, true});
    // A fixed seed gives the same sequence of draws in each run, which keeps figures from separate
    // runs comparable.
    std::mt19937 rng(42);
    std::string stream;
    // Commit i lands at start + i * 60, so commit 1 is 599,940 seconds (just under seven days) old
    // and commit 10,000 is dated at the moment of building.
    const std::int64_t start = now_unix() - 10000 * 60;
    for (int i = 1; i <= 10000; ++i) {
      const std::int64_t t = start + i * 60;
      // Successive commits to one ref in a single stream chain onto each other, so no `from` line
      // is needed. `data 2` counts the message bytes: the letter and its newline.
      stream += fmt::format("commit refs/heads/main\nmark :{}\ncommitter b <b@x> {} +0000\ndata 2\nc\n", i, t);
      const int n = 1 + static_cast<int>(rng() % 10);
      // The same path may be drawn twice within a commit; the later entry then wins and the commit
      // touches fewer than n files.
      for (int k = 0; k < n; ++k) {
        // The pair of i and k occurs once in the whole stream, so a write always changes its
        // file's content. The size passed to `data` must include the newline: "12 3\n" is 5 bytes.
        const std::string body = fmt::format("{} {}\n", i, k);
        stream += fmt::format("M 644 inline d{}/f{}.c\ndata {}\n{}", rng() % 40, rng() % 50, body.size(), body);
      }
    }
    // Pairs with `--done` below: fast-import then treats a stream that ends without this line as
    // an error instead of accepting a cut-off history.
    stream += "done\n";
    const fs::path in = d / "import.stream";
    // The temporary stream is destroyed at the end of this statement, which flushes the file
    // before git reads it as standard input.
    std::ofstream(in) << stream;
    bench::run_to_end({"git", "-C", d.string(), "fast-import", "--quiet", "--done"}, {in.c_str(), true});
    // fast-import writes objects and refs but neither index nor working tree. HEAD already names
    // main, so `-f` is what makes git write the files out instead of treating them as deleted.
    bench::run_to_end({"git", "-C", d.string(), "checkout", "-q", "-f", "main"}, {nullptr, true});
    fs::remove(in);
    return d;
  }();
  return dir;
}

void BM_WalkFileKeys10000(benchmark::State& state) {
  auto options = live_index::coupling_walk_options(now_unix());
  // Equals the number of generated commits and the `-n` given to `git log` below, so both sides
  // are asked for the same history.
  options.max_commits = 10000;
  // A generated commit changes ten files at most, far below this limit.
  options.max_changed_files = 200;
  for (auto _ : state) {
    auto walk = live_index::walk_commit_history(history_repo().string(), options);
    benchmark::DoNotOptimize(walk);
  }
}
BENCHMARK(BM_WalkFileKeys10000)->Unit(benchmark::kMillisecond);

void BM_GitLogNameOnly10000(benchmark::State& state) {
  for (auto _ : state)
    bench::run_to_end({"git", "-C", history_repo().string(), "log", "--name-only", "--format=%H", "-n", "10000"});
}
BENCHMARK(BM_GitLogNameOnly10000)->Unit(benchmark::kMillisecond);

void BM_TemporalStatistics500(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(live_index::compute_git_temporal_index(history_repo()));
}
BENCHMARK(BM_TemporalStatistics500)->Unit(benchmark::kMillisecond);

void BM_GitLogNameOnly500(benchmark::State& state) {
  for (auto _ : state)
    bench::run_to_end({"git", "-C", history_repo().string(), "log", "--name-only", "-n", "500"});
}
BENCHMARK(BM_GitLogNameOnly500)->Unit(benchmark::kMillisecond);

// Times a first sync into an empty store. Deleting the old database, opening a new one and
// counting rows happen while the timer is paused.
void BM_ColdBuild500(benchmark::State& state) {
  std::int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path db = history_repo() / ".tessarin" / "cold.db";
    // On the first iteration there is nothing to delete; remove then returns false without an
    // error.
    fs::remove(db);
    auto store = live_index::open_coupling_store(db);
    state.ResumeTiming();
    auto r = live_index::sync_coupling_store(**store, history_repo().string());
    if (!r) state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    rows = (*store)->with_connection([](sqlite::Connection& c) {
      // The two subqueries are added inside SQLite, so the statement yields a single row with one
      // column, read below at index 0.
      auto s = c.prepare("SELECT (SELECT count(*) FROM coupling) + (SELECT count(*) FROM coupling_commit_edges)");
      (void)s->step();
      return *s->column_int64(0);
    });
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(rows);
  // `rows` is what one build stored, so it is multiplied by the iterations before the library
  // divides by measured time: 50,000 rows over 3 iterations count as 150,000.
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ColdBuild500)->Unit(benchmark::kMillisecond)->Iterations(3);

// A clone of the history repository that gets one commit (three files) per
// iteration, so the store it keeps takes a delta.
const fs::path& delta_repo() {
  static const fs::path dir = [] {
    // A sibling of the history repository rather than a directory inside it, so neither working
    // tree contains the other.
    const fs::path d = history_repo().parent_path() / (history_repo().filename().string() + "-delta");
    // git refuses to clone into a directory that exists and is not empty.
    fs::remove_all(d);
    bench::run_to_end({"git", "clone", "-q", history_repo().string(), d.string()}, {nullptr, true});
    return d;
  }();
  return dir;
}

void commit_three_files(int round) {
  const fs::path& d = delta_repo();
  // Appending guarantees a change even when a round number comes back. The modulo keeps the name
  // within f0 to f49: round 1 writes d0/f1.c, d1/f1.c and d2/f1.c, round 50 writes the f0.c files.
  for (int k = 0; k < 3; ++k) std::ofstream(d / fmt::format("d{}/f{}.c", k, round % 50), std::ios::app) << round << "\n";
  // `-a` stages tracked files only, so the three paths must already be in the history. The
  // identity is passed with `-c`, which makes the commit independent of the machine's git
  // configuration.
  bench::run_to_end({"git", "-C", d.string(), "-c", "user.name=b", "-c", "user.email=b@x", "commit", "-qam", "one"},
                    {nullptr, true});
}

void BM_DeltaAfterOneCommit(benchmark::State& state) {
  const fs::path db = delta_repo() / ".tessarin" / "delta.db";
  fs::remove(db);
  auto store = live_index::open_coupling_store(db);
  // This untimed sync takes in the existing history, leaving the timed sync with just the commit
  // made after it.
  if (auto r = live_index::sync_coupling_store(**store, delta_repo().string()); !r) state.SkipWithError(r.error().message().c_str());
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    commit_three_files(++round);
    state.ResumeTiming();
    auto r = live_index::sync_coupling_store(**store, delta_repo().string());
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
// A repetition calls the function again, with a fresh store and round back at 0, so ten
// repetitions of one iteration give ten separate one-commit deltas.
BENCHMARK(BM_DeltaAfterOneCommit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(10);

// The delta's own walk: the one new commit.
void BM_WalkOneCommit(benchmark::State& state) {
  auto options = live_index::coupling_walk_options(now_unix());
  // Limits the walk to the newest commit. That is a three-file commit once the delta benchmark has
  // run; with that one filtered out, it is the last generated commit.
  options.max_commits = 1;
  for (auto _ : state) {
    auto walk = live_index::walk_commit_history(delta_repo().string(), options);
    benchmark::DoNotOptimize(walk);
  }
}
BENCHMARK(BM_WalkOneCommit)->Unit(benchmark::kMillisecond);

// A store of 1M rows: 1,000 anchors with 1,000 partners each.
const fs::path& big_store_path() {
  static const fs::path path = [] {
    const fs::path p = history_repo() / ".tessarin" / "big.db";
    fs::remove(p);
    auto store = live_index::open_coupling_store(p);
    (void)(*store)->with_connection([](sqlite::Connection& c) -> Result<void> {
      // One transaction covers the million inserts; without it SQLite would commit after every
      // row.
      auto tx = sqlite::Transaction::begin(c);
      auto ins = c.prepare(live_index::coupling_sql::kInsertCoupling);
      for (int a = 0; a < 1000; ++a)
        for (int b = 0; b < 1000; ++b) {
          // A statement that has been stepped must be reset before its parameters can be bound
          // again. For a = 500 and b = 7 the values below are 2 + 7 % 5 = 4 and 1 + 4,692,603 %
          // 1000 = 604. Within one anchor the thousand scores are all different, so ordering by
          // score has no ties.
          ins->reset();
          (void)ins->bind_text(1, fmt::format("file:a{}.c", a));
          (void)ins->bind_text(2, fmt::format("file:p{}.c", b));
          (void)ins->bind_int64(3, 2 + b % 5);
          (void)ins->bind_double(4, 1.0 + (a * 7919 + b * 104729) % 1000);
          (void)ins->bind_int64(5, 1);
          (void)ins->run();
        }
      return tx->commit();
    });
    return p;
  }();
  return path;
}

void BM_PartnerQuery1M(benchmark::State& state) {
  auto store = live_index::open_coupling_store(big_store_path());
  live_index::LiveIndex index = live_index::new_empty_live_index();
  live_index::IndexedFile f;
  f.relative_path = "a500.c";
  // The index holds this one file. Its path is the stored anchor key `file:a500.c` without the
  // prefix.
  index.files.set("a500.c", std::make_shared<const live_index::IndexedFile>(f));
  index.coupling_store = *store;
  for (auto _ : state) {
    auto e = live_index::query_coupling_partners(index, std::nullopt, "a500.c");
    if (e.status != CapabilityState::Ready) state.SkipWithError(e.reason.c_str());
    benchmark::DoNotOptimize(e);
  }
}
// The statistics work on the 50 repetition results, each a mean over 20 queries, so p50 and p99
// describe those means and not single queries.
BENCHMARK(BM_PartnerQuery1M)->Unit(benchmark::kMicrosecond)->ComputeStatistics("p50", [](const std::vector<double>& v) {
  auto s = v;
  std::sort(s.begin(), s.end());
  // With 50 values this picks index 25, the upper of the two middle ones.
  return s[s.size() / 2];
})->ComputeStatistics("p99", [](const std::vector<double>& v) {
  auto s = v;
  std::sort(s.begin(), s.end());
  // 50 * 99 / 100 is 49, the last index, so p99 here is the slowest repetition.
  return s[std::min(s.size() - 1, s.size() * 99 / 100)];
})->Repetitions(50)->Iterations(20)->ReportAggregatesOnly(true);

void BM_Sqlite3PartnerQuery1M(benchmark::State& state) {
  // Every stored row has at least 2 shared commits, so the filter drops none and the anchor's
  // 1,000 rows compete for the 20 places.
  const std::string sql = fmt::format(
      "SELECT anchor_key, partner_key, shared_commits, weighted_score, last_commit_ts FROM coupling WHERE anchor_key = "
      "'file:a500.c' AND shared_commits >= 2 ORDER BY weighted_score DESC LIMIT 20;");
  // The time includes starting the `sqlite3` process and opening the database, which the
  // in-process query above does before its loop.
  for (auto _ : state) bench::run_to_end({"sqlite3", big_store_path().string(), sql});
}
BENCHMARK(BM_Sqlite3PartnerQuery1M)->Unit(benchmark::kMicrosecond);

void BM_RoutingCacheHit(benchmark::State& state) {
  const fs::path root = history_repo();
  const fs::path linked = root.parent_path() / (root.filename().string() + "-wt");
  // The library may call this function several times while it settles on an iteration count, and
  // `git worktree add` fails when the path is already there, so the static makes it run once.
  static const bool added = [&] {
    bench::run_to_end({"git", "-C", root.string(), "worktree", "add", "-q", linked.string()}, {nullptr, true});
    return true;
  }();
  (void)added;
  live_index::WriteRouteRequest request{"d1/f1.c", root / "d1/f1.c", root, linked.string()};
  // The history is random, so d1/f1.c is not certain to exist; d0/f0.c is the fallback.
  if (!fs::exists(root / "d1/f1.c")) request = {"d0/f0.c", root / "d0/f0.c", root, linked.string()};
  (void)worktree::route_to_worktree(request);  // fills the cache
  for (auto _ : state) {
    auto r = worktree::route_to_worktree(request);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RoutingCacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace
