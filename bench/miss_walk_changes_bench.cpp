// The built Release server from outside on a real git repository
// (TESSARIN_BENCH_TREE, a work tree the bench may edit: one tracked file is
// appended to and put back), each figure beside its comparison in the same
// run, rounds interleaved, medians:
// - search_text: the first miss right after Ready against a hit taken
//   beside it, and a miss right after a one-file outside edit against a hit
//   right after another such edit;
// - the load's walk as its log says it (start to "discovered N") against
//   `rg --files`;
// - what_changed's CPU (the server's /proc ticks over the call) against
//   `git status --porcelain`'s;
// - search_symbols for exact names and broad queries against `readtags` on
//   a tags file of the same tree (when ctags and readtags are installed).
// TESSARIN_BENCH_HIT names a query with hits in that tree (else "getBean"),
// TESSARIN_BENCH_ROUNDS the rounds (5).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "discovery/admission.h"
#include "discovery/discover.h"
#include "discovery/walker.h"
#include "live_index/build/indexing_pool.h"
#include "platform/platform.h"
#include "spawn.h"
#include "stdio_server.h"

namespace fs = std::filesystem;
namespace bench = tessarin::bench;

namespace {

fs::path tree() {
  if (const char* t = std::getenv("TESSARIN_BENCH_TREE"); t != nullptr && *t != 0) return t;
  return "/work/scratch/search81/spring";
}

int rounds() {
  if (const char* r = std::getenv("TESSARIN_BENCH_ROUNDS"); r != nullptr && *r != 0) return std::max(1, std::atoi(r));
  return 5;
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string text_args(const std::string& query) { return fmt::format(R"({{"query":"{}"}})", query); }

// Milliseconds of one call, with its answer line.
double timed_call(bench::Server& s, std::uint64_t& id, const std::string& tool, const std::string& args,
                  std::string* answer = nullptr) {
  const double start = now_ms();
  std::string line = bench::call_and_wait(s, ++id, tool, args);
  const double ms = now_ms() - start;
  if (answer != nullptr) *answer = std::move(line);
  return ms;
}

// CPU milliseconds the process has used (user + system), from /proc.
double cpu_ms_of(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Wall and CPU milliseconds of a shell command run to its end.
std::pair<double, double> shell_wall_cpu(const std::string& command) {
  rusage before{}, after{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const double start = now_ms();
  const int rc = std::system(command.c_str());
  const double wall = now_ms() - start;
  ::getrusage(RUSAGE_CHILDREN, &after);
  (void)rc;
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  const double cpu = ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime);
  return {wall, cpu};
}

// The same for a program started directly (no shell in the figure).
std::pair<double, double> spawn_wall_cpu(const std::vector<std::string>& args, const char* cwd = nullptr) {
  rusage before{}, after{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const double start = now_ms();
  bench::run_to_end(args, {nullptr, true, cwd});
  const double wall = now_ms() - start;
  ::getrusage(RUSAGE_CHILDREN, &after);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return {wall, ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime)};
}

// A tracked source file of the tree the bench appends to (and restores).
fs::path edited_file() {
  FILE* p = ::popen(fmt::format("git -C '{}' ls-files | grep -E '\\.(java|ts|js|c|rs|py)$' | sed -n 100p",
                                tree().string()).c_str(), "r");
  char buf[4096] = {0};
  std::string rel;
  if (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) rel = buf;
  if (p != nullptr) ::pclose(p);
  while (!rel.empty() && (rel.back() == '\n' || rel.back() == '\r')) rel.pop_back();
  return tree() / rel;
}

// A cold start each time: the snapshot the last server left in the tree goes.
void drop_snapshot() {
  std::error_code ec;
  fs::remove_all(tree() / ".tessarin", ec);
}

// Waits until a hit query answers with a hit (the index is Ready).
bool wait_ready(bench::Server& s, std::uint64_t& id, const std::string& hit) {
  for (int i = 0; i < 2000; ++i) {
    std::string answer;
    timed_call(s, id, "search_text", text_args(hit), &answer);
    if (answer.find("line anchors") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A query with hits in the tree (TESSARIN_BENCH_HIT), and one without.
const std::string kHit = [] {
  const char* h = std::getenv("TESSARIN_BENCH_HIT");
  return std::string(h != nullptr && *h != 0 ? h : "getBean");
}();
const char* kMiss = "zqxjkv_absent_token";

// A server started cold in the tree and answering hits, or none (the
// bench then reports why).
std::unique_ptr<bench::Server> ready_server(benchmark::State& state, std::uint64_t& id) {
  drop_snapshot();
  auto s = std::make_unique<bench::Server>(bench::ServerStart{tree()});
  if (wait_ready(*s, id, kHit)) return s;
  state.SkipWithError("never ready");
  return nullptr;
}

void BM_MissBesideHit(benchmark::State& state) {
  const fs::path file = edited_file();
  std::string original;
  {
    std::ifstream in(file, std::ios::binary);
    original.assign((std::istreambuf_iterator<char>(in)), {});
  }
  std::vector<double> first_miss, first_hit, edit_miss, edit_hit, steady_miss, steady_hit;
  for (auto _ : state) {
    for (int r = 0; r < rounds(); ++r) {
      std::uint64_t id = 0;
      auto server = ready_server(state, id);
      if (!server) return;
      bench::Server& s = *server;
      // Alternate which goes first so neither rides on the other's warm-up.
      if (r % 2 == 0) {
        first_miss.push_back(timed_call(s, id, "search_text", text_args(kMiss)));
        first_hit.push_back(timed_call(s, id, "search_text", text_args(kHit)));
      } else {
        first_hit.push_back(timed_call(s, id, "search_text", text_args(kHit)));
        first_miss.push_back(timed_call(s, id, "search_text", text_args(kMiss)));
      }
      for (int k = 0; k < 6; ++k) {
        // An outside save of one tracked file, then the call at once.
        {
          std::ofstream out(file, std::ios::binary | std::ios::trunc);
          out << original << "\n// edit " << r << ' ' << k << "\n";
        }
        const bool miss = (k + r) % 2 == 0;
        (miss ? edit_miss : edit_hit).push_back(timed_call(s, id, "search_text", text_args(miss ? kMiss : kHit)));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        steady_miss.push_back(timed_call(s, id, "search_text", text_args(kMiss)));
        steady_hit.push_back(timed_call(s, id, "search_text", text_args(kHit)));
      }
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << original;
    }
    state.SetIterationTime(1);
  }
  if (std::getenv("TESSARIN_BENCH_VERBOSE") != nullptr) {
    for (const auto& [name, v] : {std::pair{"first_miss", &first_miss}, {"first_hit", &first_hit},
                                  {"edit_miss", &edit_miss}, {"edit_hit", &edit_hit}}) {
      std::string line = name;
      for (double x : *v) line += fmt::format(" {:.1f}", x);
      fmt::print(stderr, "{}\n", line);
    }
  }
  state.counters["first_miss_ms"] = median(first_miss);
  state.counters["first_hit_ms"] = median(first_hit);
  state.counters["edit_miss_ms"] = median(edit_miss);
  state.counters["edit_hit_ms"] = median(edit_hit);
  state.counters["steady_miss_ms"] = median(steady_miss);
  state.counters["steady_hit_ms"] = median(steady_hit);
  state.counters["worst_first_miss_ms"] = *std::max_element(first_miss.begin(), first_miss.end());
  state.counters["worst_edit_miss_ms"] = *std::max_element(edit_miss.begin(), edit_miss.end());
}
BENCHMARK(BM_MissBesideHit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Milliseconds from the load's start line to its "discovered" line, read from
// the log's own timestamps.
double logged_walk_ms(const fs::path& log) {
  std::ifstream in(log);
  std::string line;
  const std::regex stamp(R"((\d\d):(\d\d):(\d\d)\.(\d+))");
  double start = -1, end = -1;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, stamp)) continue;
    const double t = (std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3])) * 1000 +
                     std::stod("0." + m[4].str()) * 1000;
    if (start < 0 && line.find("starting") != std::string::npos) start = t;
    if (start >= 0 && line.find("discovered") != std::string::npos) {
      end = t;
      break;
    }
  }
  return start >= 0 && end >= 0 ? end - start : -1;
}

void BM_LoggedWalkBesideRgFiles(benchmark::State& state) {
  std::vector<double> walk, rg;
  const fs::path log = fs::temp_directory_path() / fmt::format("tessarin-walk-{}.log", ::getpid());
  for (auto _ : state) {
    for (int r = 0; r < rounds(); ++r) {
      rg.push_back(spawn_wall_cpu({"rg", "--files"}, tree().c_str()).first);
      drop_snapshot();
      const std::string cmd = fmt::format(
          "cd '{}' && H=$(mktemp -d) && TESSARIN_NO_DAEMON=1 TESSARIN_HOME=$H HOME=$H "
          "SPDLOG_LEVEL=info sh -c 'sleep 4 | \"$0\" > /dev/null' '{}' 2> '{}'; rm -rf $H",
          tree().string(), bench::server_binary().string(), log.string());
      shell_wall_cpu(cmd);
      walk.push_back(logged_walk_ms(log));
    }
    state.SetIterationTime(1);
  }
  std::error_code ec;
  fs::remove(log, ec);
  state.counters["logged_walk_ms"] = median(walk);
  state.counters["rg_files_ms"] = median(rg);
  state.counters["ratio"] = median(walk) / std::max(median(rg), 0.001);
}
BENCHMARK(BM_LoggedWalkBesideRgFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Where the logged walk's time goes, in this process on the same tree: the
// indexing pool's start, the bare walk on it, and the discovery around the
// walk (each file's look-up, its relative path and tags, the sort).
void BM_WalkPhases(benchmark::State& state) {
  double pool_ms = 0, walk_ms = 0, discover_ms = 0, rg_ms = 0, first_discover_ms = 0;
  for (auto _ : state) {
    const fs::path root = tessarin::platform::canonical_or_same(tree());
    double t = now_ms();
    (void)tessarin::live_index::indexing_pool();
    pool_ms = now_ms() - t;
    {
      // The first discovery of a fresh process, as the load's is.
      tessarin::discovery::WalkOptions options;
      tessarin::live_index::use_indexing_pool(options);
      t = now_ms();
      auto found = tessarin::discovery::discover_files(root, options, nullptr);
      first_discover_ms = now_ms() - t;
      benchmark::DoNotOptimize(found);
    }
    std::vector<double> walks, discovers, rgs;
    for (int r = 0; r < rounds(); ++r) {
      rgs.push_back(spawn_wall_cpu({"rg", "--files"}, root.c_str()).first);
      tessarin::discovery::WalkOptions options;
      tessarin::live_index::use_indexing_pool(options);
      std::size_t n = 0;
      t = now_ms();
      tessarin::discovery::walk(root, options, [&](const tessarin::discovery::WalkEntry& e) {
        if (e.type == tessarin::discovery::WalkEntry::Type::file) ++n;
      });
      walks.push_back(now_ms() - t);
      t = now_ms();
      auto found = tessarin::discovery::discover_files(root, options, nullptr);
      discovers.push_back(now_ms() - t);
      benchmark::DoNotOptimize(found);
      if (std::getenv("TESSARIN_BENCH_VERBOSE") != nullptr) {
        // The visitor's steps one by one over the walked paths.
        std::vector<fs::path> walked;
        tessarin::discovery::walk(root, options, [&](const tessarin::discovery::WalkEntry& e) {
          if (e.type == tessarin::discovery::WalkEntry::Type::file) walked.push_back(e.path);
        });
        t = now_ms();
        tessarin::discovery::WalkedFileResolver resolver;
        std::vector<fs::path> abs;
        for (const auto& w : walked) abs.push_back(resolver.resolve(w).absolute);
        const double resolve_ms = now_ms() - t;
        t = now_ms();
        std::vector<std::string> rels;
        for (const auto& a : abs) rels.push_back(tessarin::discovery::relative_below_root(a.string(), root.string()).value_or(""));
        const double rel_ms = now_ms() - t;
        t = now_ms();
        std::size_t tags = 0;
        for (const auto& r : rels) tags += tessarin::discovery::classify_path_tags(r).class_code;
        const double tags_ms = now_ms() - t;
        t = now_ms();
        tessarin::discovery::RelativePaths taken;
        for (const auto& r : rels) taken.claim(r, r);
        const double claim_ms = now_ms() - t;
        fmt::print(stderr, "files {} resolve {:.1f} relative {:.1f} tags {:.1f} claim {:.1f} ({})\n", walked.size(),
                   resolve_ms, rel_ms, tags_ms, claim_ms, tags);
      }
    }
    walk_ms = median(walks);
    discover_ms = median(discovers);
    rg_ms = median(rgs);
    state.SetIterationTime(1);
  }
  state.counters["pool_start_ms"] = pool_ms;
  state.counters["first_discover_ms"] = first_discover_ms;
  state.counters["bare_walk_ms"] = walk_ms;
  state.counters["discover_ms"] = discover_ms;
  state.counters["rg_files_ms"] = rg_ms;
}
BENCHMARK(BM_WalkPhases)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_WhatChangedBesideGitStatus(benchmark::State& state) {
  std::vector<double> ours_cpu, ours_wall, git_cpu, git_wall;
  for (auto _ : state) {
    std::uint64_t id = 0;
    auto server = ready_server(state, id);
    if (!server) return;
    bench::Server& s = *server;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the history pass settles
    for (int r = 0; r < rounds() * 8; ++r) {
      const auto [gw, gc] = spawn_wall_cpu({"git", "-C", tree().string(), "status", "--porcelain"});
      git_wall.push_back(gw);
      git_cpu.push_back(gc);
      const double before = cpu_ms_of(s.pid());
      ours_wall.push_back(timed_call(s, id, "what_changed", "{}"));
      ours_cpu.push_back(cpu_ms_of(s.pid()) - before);
    }
    state.SetIterationTime(1);
  }
  // CPU as a mean: /proc counts in clock ticks, too coarse for a median.
  const auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
  };
  state.counters["what_changed_cpu_mean_ms"] = mean(ours_cpu);
  state.counters["git_status_cpu_mean_ms"] = mean(git_cpu);
  state.counters["what_changed_cpu_ms"] = median(ours_cpu);
  state.counters["what_changed_wall_ms"] = median(ours_wall);
  state.counters["git_status_cpu_ms"] = median(git_cpu);
  state.counters["git_status_wall_ms"] = median(git_wall);
}
BENCHMARK(BM_WhatChangedBesideGitStatus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Symbol names from the tags file: every 97th, for exact queries.
std::vector<std::string> tag_names(const fs::path& tags, std::size_t want) {
  std::ifstream in(tags);
  std::string line;
  std::vector<std::string> names;
  std::size_t n = 0;
  while (std::getline(in, line) && names.size() < want) {
    if (line.empty() || line[0] == '!') continue;
    const std::string name = line.substr(0, line.find('\t'));
    if (name.size() < 6 || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789") !=
                               std::string::npos)
      continue;
    if (++n % 97 == 0) names.push_back(name);
  }
  return names;
}

void BM_SearchSymbolsBesideReadtags(benchmark::State& state) {
  const fs::path tags = fs::temp_directory_path() / fmt::format("tessarin-bench-tags-{}", ::getpid());
  if (std::system(fmt::format("cd '{}' && ctags -R -f '{}' . 2>/dev/null", tree().string(), tags.string()).c_str()) != 0) {
    state.SkipWithError("ctags failed");
    return;
  }
  const std::vector<std::string> exact = tag_names(tags, 20);
  const std::vector<std::string> broad = {"get", "set", "Bean", "Factory", "handle", "create", "parse", "Context"};
  std::vector<double> ours_exact, tags_exact, ours_broad, tags_broad, tags_broad_folded;
  for (auto _ : state) {
    std::uint64_t id = 0;
    auto server = ready_server(state, id);
    if (!server) return;
    bench::Server& s = *server;
    for (int r = 0; r < rounds(); ++r) {
      for (const std::string& name : exact) {
        tags_exact.push_back(spawn_wall_cpu({"readtags", "-t", tags.string(), name}).first);
        ours_exact.push_back(timed_call(s, id, "search_symbols", fmt::format(R"({{"query":"{}"}})", name)));
      }
      for (const std::string& q : broad) {
        // readtags' prefix match (its nearest to a broad query), and case folded.
        tags_broad.push_back(spawn_wall_cpu({"readtags", "-t", tags.string(), "-p", q}).first);
        tags_broad_folded.push_back(spawn_wall_cpu({"readtags", "-t", tags.string(), "-p", "-i", q}).first);
        ours_broad.push_back(timed_call(s, id, "search_symbols", fmt::format(R"({{"query":"{}"}})", q)));
      }
    }
    state.SetIterationTime(1);
  }
  std::error_code ec;
  fs::remove(tags, ec);
  state.counters["exact_ms"] = median(ours_exact);
  state.counters["readtags_exact_ms"] = median(tags_exact);
  state.counters["broad_ms"] = median(ours_broad);
  state.counters["readtags_broad_ms"] = median(tags_broad);
  state.counters["readtags_broad_folded_ms"] = median(tags_broad_folded);
}
BENCHMARK(BM_SearchSymbolsBesideReadtags)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
