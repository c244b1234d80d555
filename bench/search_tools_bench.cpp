// search_text and search_files end to end over JSON-RPC: a generated git
// project of 1,000 or 10,000 files loaded once, the server serving stdio on
// pipes, one request written and its answer line read per iteration (warm).
// The comparison programs run on the same tree in the same process:
// rg -F -i -n, rg -P, git status --porcelain -uall, git ls-files | grep -i.
// BM_SearchFilesRss reports the resident set before and after 10,000 calls.
// BM_ReferenceTools and the two after it do the same for search_symbols,
// find_references and find_dependents (see there).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "live_index/relations/importers.h"
#include "served_project.h"

namespace {

namespace fs = std::filesystem;
namespace tools = tessarin::tools;
using tessarin::bench::Percentiles;
using tessarin::bench::rss_mb;
using tessarin::bench::run_to_end;
using tessarin::bench::served;
using tessarin::bench::Served;
using tessarin::bench::SpawnIo;
using tessarin::bench::time_calls;

// A function defined once and called from few places.
std::string rare_name(const Served& s) { return s.project().function_names[s.project().function_names.size() / 2 + 1]; }

// One row pairs the JSON arguments of a search_text call with the argv of the program it is
// compared with. Both are functions rather than strings because rare_name() needs a loaded
// project, which exists only after served() has run.
struct TextCase {
  const char* name;
  std::string (*arguments)(const Served&);
  std::vector<std::string> (*rg)(const Served&);
};

// A row's position is the second benchmark argument of both BM_SearchText and BM_Comparison, so
// inserting a row renumbers the ones after it. The last row finds nothing in search_text and is
// measured against git status instead of rg.
const TextCase kTextCases[] = {
    {"rare_identifier", [](const Served& s) { return R"({"query":")" + rare_name(s) + R"("})"; },
     [](const Served& s) { return std::vector<std::string>{"rg", "--no-config", "-F", "-i", "-n", rare_name(s), "."}; }},
    {"common_word", [](const Served&) { return std::string(R"({"query":"wrapping_mul"})"); },
     [](const Served&) { return std::vector<std::string>{"rg", "--no-config", "-F", "-i", "-n", "wrapping_mul", "."}; }},
    {"three_terms", [](const Served&) { return std::string(R"({"terms":["f7_1","f70_2","f700_3"]})"); },
     [](const Served&) {
       // Each -e adds one more pattern, and rg prints a line that matches at least one of them.
       return std::vector<std::string>{"rg", "--no-config", "-F", "-i", "-n", "-e", "f7_1", "-e", "f70_2", "-e", "f700_3", "."};
     }},
    {"common_word_limit_1e6",
     [](const Served&) { return std::string(R"({"query":"wrapping_mul","limit":1000000,"max_per_file":1000000})"); },
     [](const Served&) { return std::vector<std::string>{"rg", "--no-config", "-F", "-i", "-n", "wrapping_mul", "."}; }},
    {"regex_with_literal", [](const Served&) { return std::string(R"({"query":"f12\\d_\\d+\\(","regex":true})"); },
     [](const Served&) { return std::vector<std::string>{"rg", "--no-config", "-P", "-n", "f12\\d_\\d+\\(", "."}; }},
    {"regex_without_literal", [](const Served&) { return std::string(R"({"query":"\\d{7}","regex":true})"); },
     [](const Served&) { return std::vector<std::string>{"rg", "--no-config", "-P", "-n", "\\d{7}", "."}; }},
    {"empty_with_untracked_check", [](const Served&) { return std::string(R"({"query":"zq_nowhere_token"})"); },
     [](const Served&) { return std::vector<std::string>{"git", "status", "--porcelain", "-uall"}; }},
};

// Argument 0 is the file count and argument 1 the row of kTextCases. served() loads a tree on
// first use and keeps it, so loading stays outside the timed loop.
void BM_SearchText(benchmark::State& state) {
  auto& s = served(static_cast<std::size_t>(state.range(0)));
  if (!s.ok()) {
    state.SkipWithError("project did not load");
    return;
  }
  const auto& c = kTextCases[state.range(1)];
  state.SetLabel(c.name);
  std::string args = c.arguments(s);
  std::size_t bytes = 0;
  // Only the last iteration's size is kept; it is the length of the answer line with its newline.
  for (auto _ : state) bytes = s.call("search_text", args);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// Each iteration starts a new process and waits for it to end, so process start-up is part of this
// figure, while search_text answers from a server that is already running.
void BM_Comparison(benchmark::State& state) {
  auto& s = served(static_cast<std::size_t>(state.range(0)));
  const auto& c = kTextCases[state.range(1)];
  state.SetLabel(c.name);
  auto args = c.rg(s);
  // The pointer is borrowed from the Served object, which stays in the static map of served() and
  // so outlives this benchmark.
  SpawnIo io{nullptr, true, s.root().c_str()};
  for (auto _ : state) {
    if (!run_to_end(args, io)) {
      state.SkipWithError("comparison program did not start");
      return;
    }
  }
}

// Registers every row at both sizes: 2 sizes times 7 rows gives 14 runs per benchmark. The count
// comes from the table, so a new row needs no change here.
void text_args(benchmark::internal::Benchmark* b) {
  for (long files : {1000L, 10000L}) {
    for (long c = 0; c < static_cast<long>(std::size(kTextCases)); ++c) b->Args({files, c});
  }
}
// Wall time is needed because the work happens on the server's threads, or in a child process for
// the comparison, and CPU time of the calling thread would miss it.
BENCHMARK(BM_SearchText)->Apply(text_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Comparison)->Apply(text_args)->Unit(benchmark::kMillisecond)->UseRealTime();

// search_files: a ranked partial path, an exact resolve, and the shell
// equivalent of the ranked lookup.
void BM_SearchFiles(benchmark::State& state) {
  auto& s = served(static_cast<std::size_t>(state.range(0)));
  if (!s.ok()) {
    state.SkipWithError("project did not load");
    return;
  }
  bool resolve = state.range(1) == 1;
  // Takes a path a third of the way into the list, index 333 of 1,000. It goes into the JSON
  // unescaped, so it must hold no quote or backslash.
  std::string path = s.project().paths[s.project().paths.size() / 3];
  std::string args = resolve ? R"({"query":")" + path + R"(","resolve":true})" : std::string(R"({"query":"m12"})");
  state.SetLabel(resolve ? "resolve" : "ranked");
  for (auto _ : state) s.call("search_files", args);
}
BENCHMARK(BM_SearchFiles)->ArgsProduct({{1000, 10000}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitLsFilesGrep(benchmark::State& state) {
  auto& s = served(static_cast<std::size_t>(state.range(0)));
  SpawnIo io{nullptr, true, s.root().c_str()};
  // The pipe needs a shell, so the time covers starting sh, git and grep as well as the lookup.
  for (auto _ : state) run_to_end({"sh", "-c", "git ls-files | grep -i m12"}, io);
}
BENCHMARK(BM_GitLsFilesGrep)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchFilesRss(benchmark::State& state) {
  auto& s = served(10000);
  if (!s.ok()) {
    state.SkipWithError("project did not load");
    return;
  }
  // 200 calls first, so that memory allocated once by early calls is already in the baseline.
  for (int i = 0; i < 200; ++i) s.call("search_files", R"({"query":"m12"})");
  // The server runs on a thread of this process, so the figure covers client, server and any other
  // tree that served() or tree() still holds.
  double before = rss_mb();
  for (auto _ : state) {
    // The suffix runs from 0 to 99, giving 100 distinct queries from m10 to m199, each sent 100
    // times.
    for (int i = 0; i < 10000; ++i) s.call("search_files", R"({"query":"m1)" + std::to_string(i % 100) + R"("})");
  }
  double after = rss_mb();
  state.counters["rss_before_mb"] = before;
  state.counters["rss_after_mb"] = after;
  // Growth from 200 MB to 210 MB gives 5. rss_mb() yields 0 when it cannot read its source, and
  // the check then avoids dividing by zero.
  state.counters["growth_pct"] = before > 0 ? (after - before) * 100.0 / before : 0.0;
}
BENCHMARK(BM_SearchFilesRss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// search_symbols, find_references and find_dependents over JSON-RPC, side by
// side with `rg -n -w NAME` and `readtags` on a `ctags -R` tags file of the
// same tree in the same run: the generated project (1,000 and 10,000 files)
// and git copies of the Boost headers (1,000, 10,000 and all files). Each
// case reports p50 and p99 of single calls in milliseconds.
// Trees: 0 and 1 the generated project, 2 to 4 the Boost copies.
constexpr long kTrees[][2] = {{0, 1000}, {0, 10000}, {1, 1000}, {1, 10000}, {1, 0}};

// Turns a row number of kTrees into a loaded tree: row 1 is the generated project of 10,000 files,
// row 4 the Boost copy with files = 0, meaning no limit.
Served& tree(long which) {
  const long kind = kTrees[which][0];
  const auto files = static_cast<std::size_t>(kTrees[which][1]);
  if (kind == 0) return served(files);
  static std::map<std::size_t, std::unique_ptr<Served>> all;
  // The first lookup inserts an empty pointer, which the next line fills. Keying by file count
  // alone is enough because only Boost copies reach this map.
  auto& s = all[files];
  if (!s) s = std::make_unique<Served>(fs::path("/usr/include/boost"), files);
  return *s;
}

const fs::path& tags_file(Served& s) {
  static std::map<const Served*, fs::path> made;
  auto& t = made[&s];
  if (t.empty()) {
    // The name is the root's plus a suffix, so the tags file lies beside the tree and neither the
    // rg runs nor the watched folder contain it.
    t = s.root().string() + ".tags";
    run_to_end({"ctags", "-R", "--sort=yes", "-f", t.string(), "."}, SpawnIo{nullptr, true, s.root().c_str()});
  }
  return t;
}

// The order must match the switch in BM_ReferenceTools. Entries 0 to 2 are calls to the server, 3
// and 4 are separate programs.
const char* const kTools[] = {"search_symbols", "find_references", "find_dependents", "rg -w", "readtags"};

void BM_ReferenceTools(benchmark::State& state) {
  auto& s = tree(state.range(0));
  if (!s.ok()) {
    state.SkipWithError("tree did not load");
    return;
  }
  const long tool = state.range(1);
  state.SetLabel(std::string(kTools[tool]) + " " + (kTrees[state.range(0)][0] == 0 ? "generated" : "boost"));
  SpawnIo io{nullptr, true, s.root().c_str()};
  // Built before the first timed call, and only once per tree, so the cost of ctags never enters a
  // sample.
  const std::string tags = tags_file(s).string();
  // Comparable tools get the same probe: search_symbols and readtags look up defined_name(),
  // find_references and rg look up called_name(). The parameter only fits the counter that
  // time_calls passes.
  auto once = [&](int) {
    switch (tool) {
      case 0: s.call("search_symbols", R"({"query":")" + s.defined_name() + R"("})"); break;
      case 1: s.call("find_references", R"({"name":")" + s.called_name() + R"("})"); break;
      case 2: s.call("find_dependents", R"({"path":")" + s.imported_path() + R"("})"); break;
      case 3: run_to_end({"rg", "--no-config", "-n", "-w", s.called_name(), "."}, io); break;
      default: run_to_end({"readtags", "-t", tags, s.defined_name()}, io); break;
    }
  };
  for (int i = 0; i < 20; ++i) once(i);  // warm
  Percentiles got;
  // Programs get 30 samples and server calls 300. With 30, the p99 index is 30 * 99 / 100 = 29,
  // the slowest sample; with 300 it is 297, the third slowest.
  for (auto _ : state) got = time_calls(tool >= 3 ? 30 : 300, once);
  state.counters["p50_ms"] = got.p50;
  state.counters["p99_ms"] = got.p99;
  state.counters["files"] = static_cast<double>(s.file_count());
}
// 5 trees times 5 tools gives 25 runs. One iteration is enough because time_calls takes the
// samples inside it.
BENCHMARK(BM_ReferenceTools)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Eight calls in flight against one after another: the throughput ratio.
void BM_ReferenceToolsInFlight(benchmark::State& state) {
  auto& s = tree(1);
  if (!s.ok()) {
    state.SkipWithError("tree did not load");
    return;
  }
  const std::string args = R"({"name":")" + s.called_name() + R"("})";
  double ratio = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 400; ++i) s.call("find_references", args);
    const double one = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t0 = std::chrono::steady_clock::now();
    // 50 batches of 8 are the same 400 calls as the sequential loop, so the two durations compare
    // directly: 4 s against 1 s gives a ratio of 4.
    for (int i = 0; i < 50; ++i) s.call_many("find_references", args, 8);
    const double eight = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ratio = one / eight;
  }
  state.counters["throughput_x"] = ratio;
}
BENCHMARK(BM_ReferenceToolsInFlight)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceToolsRss(benchmark::State& state) {
  auto& s = tree(1);
  if (!s.ok()) {
    state.SkipWithError("tree did not load");
    return;
  }
  // Needs a generated tree: the Boost copies leave project() empty, and the modulo below would
  // then divide by zero.
  const auto& names = s.project().function_names;
  for (int i = 0; i < 300; ++i) s.call("search_symbols", R"({"query":")" + s.defined_name() + R"("})");
  const double before = rss_mb();
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      // The stride spreads the lookups over the list: with 10,000 names, i = 2 picks 15,838 %
      // 10,000 = 5,838. The largest product, 9,999 * 7,919, still fits an int.
      const std::string& n = names[static_cast<std::size_t>(i * 7919) % names.size()];
      // The three tools take turns, so one pass makes 3,334 symbol searches and 3,333 calls of
      // each of the other two.
      if (i % 3 == 0) s.call("search_symbols", R"({"query":")" + n + R"("})");
      else if (i % 3 == 1) s.call("find_references", R"({"name":")" + n + R"("})");
      else s.call("find_dependents", R"({"path":")" + s.project().paths[static_cast<std::size_t>(i) % s.project().paths.size()] + R"("})");
    }
  }
  const double after = rss_mb();
  state.counters["rss_before_mb"] = before;
  state.counters["rss_after_mb"] = after;
  state.counters["growth_pct"] = before > 0 ? (after - before) * 100.0 / before : 0.0;
}
BENCHMARK(BM_ReferenceToolsRss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
