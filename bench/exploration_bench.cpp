// explore and get_repo_map end to end over JSON-RPC (warm), on the generated
// project and git copies of the Boost headers, first 1,000 and 10,000 files.
// Each case reports p50 and p99 of single calls in milliseconds. Side by side
// in the same run:
//   explore against (a) what a client issues one by one: rg -n -i -F per
//   searched term and pattern and `rg --files | rg -i` per path term, and
//   (b) one combined rg -n -i -F -e ... over every term and pattern;
//   get_repo_map against `git ls-files | tree --fromfile -L N` and
//   `find . -maxdepth N`;
//   conventions against the six rg runs of its error-handling counts, and
//   the census of a first call (in process, nothing kept);
//   edit_plan against `rg -n -w NAME`.
// investigation_suggest with 20 symbol bodies fetched through get_symbol, and
// context_inventory over an inventory of 1,000 entries.
// BM_ExploreRss reports the resident set before and after 10,000 calls.
// ask: each question against its routed tool called directly (the routing
// overhead), and name and file questions against rg -n -w NAME and
// rg --files | rg -i NAME.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "live_index/search/name_grams.h"
#include "live_index/version/shared_index.h"
#include "live_index/version/store.h"
#include "served_project.h"
#include "tools/core/session_inventory.h"
#include "tools/explore/concepts.h"
#include "tools/explore/conventions.h"

namespace {

namespace fs = std::filesystem;
using tessarin::bench::Percentiles;
using tessarin::bench::run_to_end;
using tessarin::bench::Served;
using tessarin::bench::SpawnIo;
using tessarin::bench::time_calls;
namespace explore_steps = tessarin::tools::explore_steps;

// Trees: 0 and 1 the generated project, 2 and 3 the Boost copies.
constexpr long kTrees[][2] = {{0, 1000}, {0, 10000}, {1, 1000}, {1, 10000}};

Served& tree(long which) {
  static std::map<long, std::unique_ptr<Served>> all;
  auto& s = all[which];
  if (!s) {
    const auto files = static_cast<std::size_t>(kTrees[which][1]);
    s = kTrees[which][0] == 0 ? std::make_unique<Served>(files)
                              : std::make_unique<Served>(fs::path("/usr/include/boost"), files);
  }
  return *s;
}

bool generated(long which) { return kTrees[which][0] == 0; }

std::string tree_label(long which) {
  return fmt::format("{} {}", generated(which) ? "generated" : "boost", kTrees[which][1]);
}

// Four concept queries and four in the tree's own words.
std::vector<std::string> queries(long which) {
  std::vector<std::string> q{"error handling", "concurrency", "parsing", "caching"};
  if (generated(which)) {
    q.insert(q.end(), {"wrapping add", "public static long", "export function", "struct impl"});
  } else {
    q.insert(q.end(), {"shared pointer", "allocator traits", "iterator facade", "memory order"});
  }
  return q;
}

// What explore searches for a query: (terms and patterns, path terms).
std::pair<std::vector<std::string>, std::vector<std::string>> searched(const std::string& query) {
  std::vector<std::string> texts, paths;
  if (auto m = explore_steps::match_explore_concepts(query)) {
    texts.assign(m->second->symbol_terms.begin(), m->second->symbol_terms.end());
    paths = texts;
    texts.insert(texts.end(), m->second->text_patterns.begin(), m->second->text_patterns.end());
  } else {
    texts = explore_steps::query_terms_without_stop_words(query);
    paths = texts;
  }
  return {texts, paths};
}

std::string json_text(const std::string& s) { return nlohmann::json(s).dump(); }

void BM_Explore(benchmark::State& state) {
  auto& s = tree(state.range(0));
  if (!s.ok()) {
    state.SkipWithError("tree did not load");
    return;
  }
  const long depth = state.range(1);
  state.SetLabel(fmt::format("{} depth {}", tree_label(state.range(0)), depth));
  const auto qs = queries(state.range(0));
  std::vector<std::string> args;
  for (const auto& q : qs) args.push_back(fmt::format(R"({{"query":{},"depth":{}}})", json_text(q), depth));
  std::size_t bytes = 0;
  auto once = [&](int i) { bytes += s.call("explore", args[static_cast<std::size_t>(i) % args.size()]); };
  for (int i = 0; i < 16; ++i) once(i);  // warm
  Percentiles got;
  for (auto _ : state) got = time_calls(504, once);
  state.counters["p50_ms"] = got.p50;
  state.counters["p99_ms"] = got.p99;
  state.counters["files"] = static_cast<double>(s.file_count());
}
BENCHMARK(BM_Explore)->ArgsProduct({{0, 1, 2, 3}, {1, 2, 3}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// (a) one rg per term and pattern and one path listing per path term, as a
// client without explore issues them; (b) one combined rg.
void BM_ExploreByRipgrep(benchmark::State& state) {
  auto& s = tree(state.range(0));
  if (!s.ok()) {
    state.SkipWithError("tree did not load");
    return;
  }
  const bool combined = state.range(1) == 1;
  state.SetLabel(fmt::format("{} {}", tree_label(state.range(0)), combined ? "combined rg" : "rg one by one"));
  SpawnIo io{nullptr, true, s.root().c_str()};
  const auto qs = queries(state.range(0));
  auto once = [&](int i) {
    const auto [texts, paths] = searched(qs[static_cast<std::size_t>(i) % qs.size()]);
    if (combined) {
      std::vector<std::string> cmd{"rg", "--no-config", "-n", "-i", "-F"};
      for (const auto& t : texts) cmd.insert(cmd.end(), {"-e", t});
      cmd.push_back(".");
      run_to_end(cmd, io);
      return;
    }
    for (const auto& t : texts) run_to_end({"rg", "--no-config", "-n", "-i", "-F", t, "."}, io);
    for (const auto& t : paths) run_to_end({"sh", "-c", "rg --no-config --files | rg --no-config -i -F -- \"$0\"", t}, io);
  };
  once(0);
  Percentiles got;
  for (auto _ : state) got = time_calls(combined ? 48 : 16, once);
  state.counters["p50_ms"] = got.p50;
  state.counters["p99_ms"] = got.p99;
}
BENCHMARK(BM_ExploreByRipgrep)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

struct MapCase {
  const char* label;
  const char* arguments;
  int depth;  // of the comparison programs; 0: none
};
const MapCase kMapCases[] = {
    {"compact", "{}", 0},
    {"full 200", R"({"detail":"full"})", 0},
    {"tree 2", R"({"detail":"tree","depth":2})", 2},
    {"tree 5", R"({"detail":"tree","depth":5})", 5},
};

void BM_GetRepoMap(benchmark::State& state) {
  auto& s = tree(state.range(0));
  if (!s.ok()) {
    state.SkipWithError("tree did not load");
    return;
  }
  const auto& c = kMapCases[state.range(1)];
  state.SetLabel(fmt::format("{} {}", tree_label(state.range(0)), c.label));
  for (int i = 0; i < 10; ++i) s.call("get_repo_map", c.arguments);
  Percentiles got;
  for (auto _ : state) got = time_calls(500, [&](int) { s.call("get_repo_map", c.arguments); });
  state.counters["p50_ms"] = got.p50;
  state.counters["p99_ms"] = got.p99;
  state.counters["files"] = static_cast<double>(s.file_count());
}
BENCHMARK(BM_GetRepoMap)->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2, 3}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TreeAndFind(benchmark::State& state) {
  auto& s = tree(state.range(0));
  if (!s.ok()) {
    state.SkipWithError("tree did not load");
    return;
  }
  const int depth = kMapCases[state.range(1)].depth;
  const bool find = state.range(2) == 1;
  state.SetLabel(fmt::format("{} {} -L {}", tree_label(state.range(0)), find ? "find" : "git ls-files | tree", depth));
  SpawnIo io{nullptr, true, s.root().c_str()};
  auto once = [&](int) {
    if (find) {
      run_to_end({"find", ".", "-maxdepth", std::to_string(depth)}, io);
    } else {
      run_to_end({"sh", "-c", "git ls-files | tree --fromfile -L " + std::to_string(depth)}, io);
    }
  };
  once(0);
  Percentiles got;
  for (auto _ : state) got = time_calls(50, once);
  state.counters["p50_ms"] = got.p50;
  state.counters["p99_ms"] = got.p99;
}
BENCHMARK(BM_TreeAndFind)->ArgsProduct({{0, 1, 2, 3}, {2, 3}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExploreRss(benchmark::State& state) {
  auto& s = tree(1);
  if (!s.ok()) {
    state.SkipWithError("tree did not load");
    return;
  }
  const auto qs = queries(1);
  std::vector<std::string> args;
  for (const auto& q : qs) args.push_back(fmt::format(R"({{"query":{}}})", json_text(q)));
  for (int i = 0; i < 300; ++i) s.call("explore", args[static_cast<std::size_t>(i) % args.size()]);
  const double before = tessarin::bench::rss_mb();
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      if (i % 4 == 3) s.call("get_repo_map", i % 8 == 3 ? "{}" : R"({"detail":"full"})");
      else s.call("explore", args[static_cast<std::size_t>(i) % args.size()]);
    }
  }
  const double after = tessarin::bench::rss_mb();
  state.counters["rss_before_mb"] = before;
  state.counters["rss_after_mb"] = after;
  state.counters["growth_pct"] = before > 0 ? (after - before) * 100.0 / before : 0.0;
}
BENCHMARK(BM_ExploreRss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ask against its routed tool called directly with the fields ask sets, one
// call of each in turn so both see the same load; the overhead is the
// difference. Questions: callers, definition, file, code search, explanation.
struct AskCase {
  const char* label;
  std::string question;
  std::string tool;
  std::string arguments;
};

std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string file_stem(const Served& s) { return lowered(fs::path(s.imported_path()).filename().string()); }

std::vector<AskCase> ask_cases(const Served& s) {
  const std::string called = s.called_name(), defined = s.defined_name(), stem = file_stem(s);
  const std::string literal = lowered(called) + "(";
  return {
      {"callers", "who calls " + called, "find_references",
       fmt::format(R"({{"name":{},"compact":true}})", json_text(called))},
      {"definition", "where is " + defined + " defined", "search_symbols",
       fmt::format(R"({{"query":{}}})", json_text(defined))},
      {"file", "find file " + stem, "search_files", fmt::format(R"({{"query":{}}})", json_text(stem))},
      {"code search", "search for \"" + literal + "\"", "search_text",
       fmt::format(R"({{"query":{}}})", json_text(literal))},
      {"explanation", "how does error handling work", "explore", R"({"query":"error handling","depth":2})"},
  };
}

void BM_Ask(benchmark::State& state) {
  auto& s = tree(state.range(0));
  if (!s.ok()) {
    state.SkipWithError("tree did not load");
    return;
  }
  const AskCase c = ask_cases(s)[static_cast<std::size_t>(state.range(1))];
  state.SetLabel(fmt::format("{} {}", tree_label(state.range(0)), c.label));
  const std::string ask_args = fmt::format(R"({{"query":{}}})", json_text(c.question));
  for (int i = 0; i < 10; ++i) {
    s.call("ask", ask_args);
    s.call(c.tool, c.arguments);
  }
  std::vector<double> asked, direct;
  auto timed = [](std::vector<double>& into, auto&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  };
  for (auto _ : state) {
    for (int i = 0; i < 500; ++i) {
      timed(asked, [&] { s.call("ask", ask_args); });
      timed(direct, [&] { s.call(c.tool, c.arguments); });
    }
  }
  auto pct = [](std::vector<double> v, std::size_t num) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * num / 100)];
  };
  state.counters["ask_p50_ms"] = pct(asked, 50);
  state.counters["ask_p99_ms"] = pct(asked, 99);
  state.counters["direct_p50_ms"] = pct(direct, 50);
  state.counters["direct_p99_ms"] = pct(direct, 99);
  state.counters["overhead_p50_ms"] = pct(asked, 50) - pct(direct, 50);
  state.counters["overhead_p99_ms"] = pct(asked, 99) - pct(direct, 99);
  state.counters["files"] = static_cast<double>(s.file_count());
}
BENCHMARK(BM_Ask)->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2, 3, 4}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a client runs instead of a name or file question: rg -n -w NAME, and
// rg --files | rg -i NAME.
void BM_AskByRipgrep(benchmark::State& state) {
  auto& s = tree(state.range(0));
  if (!s.ok()) {
    state.SkipWithError("tree did not load");
    return;
  }
  const long which = state.range(1);
  const std::string name = which == 0 ? s.called_name() : which == 1 ? s.defined_name() : file_stem(s);
  state.SetLabel(fmt::format("{} {}", tree_label(state.range(0)),
                             which == 0 ? "callers: rg -n -w" : which == 1 ? "definition: rg -n -w" : "file: rg --files | rg -i"));
  SpawnIo io{nullptr, true, s.root().c_str()};
  auto once = [&](int) {
    if (which == 2) {
      run_to_end({"sh", "-c", "rg --no-config --files | rg --no-config -i -F -- \"$0\"", name}, io);
    } else {
      run_to_end({"rg", "--no-config", "-n", "-w", "-F", "--", name, "."}, io);
    }
  };
  once(0);
  Percentiles got;
  for (auto _ : state) got = time_calls(50, once);
  state.counters["p50_ms"] = got.p50;
  state.counters["p99_ms"] = got.p99;
}
BENCHMARK(BM_AskByRipgrep)->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// conventions against the six rg runs that give its error-handling counts.
void BM_Conventions(benchmark::State& state) {
  auto& s = tree(state.range(0));
  if (!s.ok()) {
    state.SkipWithError("tree did not load");
    return;
  }
  state.SetLabel(tree_label(state.range(0)));
  for (int i = 0; i < 10; ++i) s.call("conventions", "{}");
  Percentiles got;
  for (auto _ : state) got = time_calls(500, [&](int) { s.call("conventions", "{}"); });
  state.counters["p50_ms"] = got.p50;
  state.counters["p99_ms"] = got.p99;
  state.counters["files"] = static_cast<double>(s.file_count());
}
BENCHMARK(BM_Conventions)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The census itself, in process: what the first call on a new version costs
// (later calls on the same version answer the report kept from it).
void BM_ConventionsFirstCall(benchmark::State& state) {
  auto& s = tree(state.range(0));
  if (!s.ok()) {
    state.SkipWithError("tree did not load");
    return;
  }
  state.SetLabel(fmt::format("{} render_conventions", tree_label(state.range(0))));
  const auto index = tessarin::live_index::load_live_index(*s.shared_index());
  std::size_t bytes = 0;
  for (int i = 0; i < 3; ++i) bytes += tessarin::tools::render_conventions(*index).size();
  Percentiles got;
  for (auto _ : state) got = time_calls(100, [&](int) { bytes += tessarin::tools::render_conventions(*index).size(); });
  benchmark::DoNotOptimize(bytes);
  state.counters["p50_ms"] = got.p50;
  state.counters["p99_ms"] = got.p99;
}
BENCHMARK(BM_ConventionsFirstCall)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConventionsByRipgrep(benchmark::State& state) {
  auto& s = tree(state.range(0));
  if (!s.ok()) {
    state.SkipWithError("tree did not load");
    return;
  }
  state.SetLabel(fmt::format("{} six rg runs", tree_label(state.range(0))));
  SpawnIo io{nullptr, true, s.root().c_str()};
  auto once = [&](int) {
    for (const char* t : {"Result<", "-> Result", "anyhow", "thiserror"})
      run_to_end({"rg", "--no-config", "-l", "-F", "-e", t, "."}, io);
    for (const char* t : {".unwrap()", ".expect("})
      run_to_end({"sh", "-c", "rg --no-config -o -F -e \"$0\" . | wc -l", t}, io);
  };
  once(0);
  Percentiles got;
  for (auto _ : state) got = time_calls(30, once);
  state.counters["p50_ms"] = got.p50;
  state.counters["p99_ms"] = got.p99;
}
BENCHMARK(BM_ConventionsByRipgrep)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// edit_plan on a defined name, a selector and a file, against rg -n -w NAME.
void BM_EditPlan(benchmark::State& state) {
  auto& s = tree(state.range(0));
  if (!s.ok() || s.defined_name().empty()) {
    state.SkipWithError("tree did not load");
    return;
  }
  const bool by_rg = state.range(1) == 1;
  state.SetLabel(fmt::format("{} {}", tree_label(state.range(0)), by_rg ? "rg -n -w NAME" : "edit_plan"));
  const std::string name = s.defined_name();
  if (by_rg) {
    SpawnIo io{nullptr, true, s.root().c_str()};
    auto once = [&](int) { run_to_end({"rg", "--no-config", "-n", "-w", "-e", name, "."}, io); };
    once(0);
    Percentiles got;
    for (auto _ : state) got = time_calls(50, once);
    state.counters["p50_ms"] = got.p50;
    state.counters["p99_ms"] = got.p99;
    return;
  }
  const std::vector<std::string> args{fmt::format(R"({{"target":{}}})", json_text(name)),
                                      fmt::format(R"({{"target":{}}})", json_text(".rs::" + name)),
                                      R"({"target":"nope_zz"})"};
  auto once = [&](int i) { s.call("edit_plan", args[static_cast<std::size_t>(i) % args.size()]); };
  for (int i = 0; i < 9; ++i) once(i);
  Percentiles got;
  for (auto _ : state) got = time_calls(501, once);
  state.counters["p50_ms"] = got.p50;
  state.counters["p99_ms"] = got.p99;
  state.counters["files"] = static_cast<double>(s.file_count());
  // What the name lookups cost in memory: the definitions map of this
  // version, and the name trigrams (shared by every tree of the process).
  const auto held = tessarin::live_index::load_live_index(*s.shared_index());
  state.counters["defined_names"] = static_cast<double>(held->definitions_by_name.size());
  state.counters["definitions_mb"] =
      static_cast<double>(tessarin::live_index::definition_map_bytes(held->definitions_by_name)) / (1 << 20);
  state.counters["name_grams_mb"] = static_cast<double>(tessarin::live_index::search::name_grams_bytes()) / (1 << 20);
}
BENCHMARK(BM_EditPlan)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Functions whose bodies call something, from the middle of the tree on:
// (path, name) pairs for get_symbol.
std::vector<std::pair<std::string, std::string>> calling_functions(const Served& s, std::size_t n) {
  const auto index = tessarin::live_index::load_live_index(*s.shared_index());
  std::vector<std::string> paths;
  index->files.for_each([&](const std::string& p, const auto&) { paths.push_back(p); });
  std::sort(paths.begin(), paths.end());
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = paths.size() / 2, seen = 0; seen < paths.size() && out.size() < n; ++seen, i = (i + 1) % paths.size()) {
    const auto* f = index->file(paths[i]);
    for (const auto& sym : f->symbols) {
      if (out.size() >= n) break;
      if (sym.kind != tessarin::parsing::SymbolKind::Function && sym.kind != tessarin::parsing::SymbolKind::Method) continue;
      const bool calls = std::any_of(f->references.begin(), f->references.end(), [&](const auto& r) {
        return r.kind == tessarin::parsing::ReferenceKind::Call && r.line_start >= sym.line_start &&
               r.line_end <= sym.line_end;
      });
      if (calls && !sym.name.empty()) out.push_back({paths[i], sym.name});
    }
  }
  return out;
}

// investigation_suggest with 20 symbol bodies loaded, fetched the way a
// client fetches them.
void BM_InvestigationSuggest(benchmark::State& state) {
  auto& s = tree(state.range(0));
  if (!s.ok()) {
    state.SkipWithError("tree did not load");
    return;
  }
  state.SetLabel(tree_label(state.range(0)));
  const auto loaded = calling_functions(s, 20);
  for (const auto& [path, name] : loaded)
    s.call("get_symbol", fmt::format(R"({{"path":{},"name":{}}})", json_text(path), json_text(name)));
  std::size_t bytes = 0;
  for (int i = 0; i < 10; ++i) bytes = s.call("investigation_suggest", "{}");
  Percentiles got;
  for (auto _ : state) got = time_calls(500, [&](int) { s.call("investigation_suggest", "{}"); });
  state.counters["p50_ms"] = got.p50;
  state.counters["p99_ms"] = got.p99;
  state.counters["loaded"] = static_cast<double>(loaded.size());
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["files"] = static_cast<double>(s.file_count());
}
BENCHMARK(BM_InvestigationSuggest)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The resident set before and after 10,000 calls of ask (each question
// shape), edit_plan, investigation_suggest and context_inventory, on the
// larger generated tree after a warm-up of the same calls.
void BM_ExplorationToolsRss(benchmark::State& state) {
  auto& s = tree(1);
  if (!s.ok() || s.defined_name().empty()) {
    state.SkipWithError("tree did not load");
    return;
  }
  std::vector<std::pair<std::string, std::string>> calls;
  for (const AskCase& c : ask_cases(s)) calls.emplace_back("ask", fmt::format(R"({{"query":{}}})", json_text(c.question)));
  calls.emplace_back("edit_plan", fmt::format(R"({{"target":{}}})", json_text(s.defined_name())));
  calls.emplace_back("edit_plan", R"({"target":"nope_zz"})");
  calls.emplace_back("investigation_suggest", "{}");
  calls.emplace_back("context_inventory", "{}");
  auto once = [&](int i) {
    const auto& [tool, args] = calls[static_cast<std::size_t>(i) % calls.size()];
    s.call(tool, args);
  };
  for (int i = 0; i < 1000; ++i) once(i);
  const double before = tessarin::bench::rss_mb();
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) once(i);
  }
  const double after = tessarin::bench::rss_mb();
  state.counters["rss_before_mb"] = before;
  state.counters["rss_after_mb"] = after;
  state.counters["growth_pct"] = before > 0 ? (after - before) * 100.0 / before : 0.0;
}
BENCHMARK(BM_ExplorationToolsRss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// context_inventory over 1,000 entries: the session's own, topped up with
// bodies, listings and outputs of every kind.
void BM_ContextInventory(benchmark::State& state) {
  auto& s = tree(state.range(0));
  if (!s.ok()) {
    state.SkipWithError("tree did not load");
    return;
  }
  state.SetLabel(tree_label(state.range(0)));
  auto& inv = s.inventory();
  auto entries = [&inv] {
    const auto snap = inv.snapshot_session_inventory();
    return snap.symbol_bodies.size() + snap.listed_symbols.size() + snap.file_bodies.size() + snap.listed_files.size() +
           snap.summaries.size();
  };
  for (std::size_t i = 0; entries() < 1000; ++i) {
    const std::string path = fmt::format("src/topped/f{:04}.rs", i);
    switch (i % 5) {
      case 0: inv.record_symbol_body_served(path, fmt::format("body_{}", i), static_cast<std::uint32_t>(i)); break;
      case 1: inv.record_listed_symbol(path, fmt::format("listed_{}", i)); break;
      case 2: inv.record_file_body_served(path, static_cast<std::uint32_t>(i)); break;
      case 3: inv.record_file_context_served(path, static_cast<std::uint32_t>(i)); break;
      default: inv.record_tool_tokens(fmt::format("tool_{}", i), static_cast<std::uint32_t>(i)); break;
    }
  }
  for (int i = 0; i < 10; ++i) s.call("context_inventory", "{}");
  Percentiles got;
  for (auto _ : state) got = time_calls(500, [&](int) { s.call("context_inventory", "{}"); });
  state.counters["p50_ms"] = got.p50;
  state.counters["p99_ms"] = got.p99;
  state.counters["entries"] = static_cast<double>(entries());
}
BENCHMARK(BM_ContextInventory)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
