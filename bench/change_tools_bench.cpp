// The change tools through the release server over stdio, each figure beside
// git on the same refs in the same run: what_changed against a ref beside
// `git diff --name-status --no-renames REF`, uncommitted beside `git status
// --porcelain -uall`, diff_symbols over a 500-file branch beside `git diff
// --stat --no-renames A...B`, and analyze_file_impact on a 1,000-line file
// (p50 and p99); uncommitted also beside `git diff --name-only`. The
// repository: 10,000 commits over 10,000 files written with git
// fast-import, a branch changing 500 files, 500 modified working-tree files
// and 40 untracked ones.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "spawn.h"
#include "stdio_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10000;
constexpr int kCommits = 10000;
constexpr int kBranchFiles = 500;
constexpr int kDirtyFiles = 500;
constexpr int kUntrackedFiles = 40;
constexpr int kRuns = 15;  // per figure, ours and git's interleaved
constexpr int kImpactCalls = 400;
const char* const kImpactFile = "src/impact/big.rs";


std::string file_path(int i) { return fmt::format("src/m{}/f{}.rs", i % 100, i); }

std::string file_body(int i, int version) {
  return fmt::format("pub fn f{0}() -> u32 {{ {1} }}\n\npub struct S{0} {{ v: u32 }}\n\nimpl S{0} {{\n    pub fn get(&self) "
                     "-> u32 {{ self.v + {1} }}\n}}\n",
                     i, version);
}

// 250 functions of four lines.
std::string impact_body(int version) {
  std::string out;
  for (int k = 0; k < 250; ++k)
    out += fmt::format("pub fn g{}() -> u32 {{\n    let x = {};\n    x\n}}\n", k, k == 7 ? version : k);
  return out;
}

void run_git(const fs::path& dir, std::vector<std::string> args, const char* stdin_path = nullptr) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  tessarin::bench::run_to_end(args, {stdin_path, true});
}

struct Repo {
  fs::path root;
  std::vector<std::string> branch_paths;
};

Repo make_repo() {
  Repo repo;
  repo.root = fs::temp_directory_path() / fmt::format("tessarin-change-bench-{}", ::getpid());
  fs::remove_all(repo.root);
  fs::create_directories(repo.root);
  run_git(repo.root, {"init", "-q", "-b", "main"});
  std::mt19937 rng(42);
  std::string stream;
  auto blob = [](const std::string& path, const std::string& body) {
    return fmt::format("M 644 inline {}\ndata {}\n{}", path, body.size(), body);
  };
  const std::int64_t start = 1700000000;
  stream += fmt::format("commit refs/heads/main\nmark :1\ncommitter b <b@x> {} +0000\ndata 2\nc\n", start);
  stream += blob(".gitignore", ".tessarin/\n");
  stream += blob(kImpactFile, impact_body(0));
  for (int i = 0; i < kFiles; ++i) stream += blob(file_path(i), file_body(i, 0));
  for (int c = 2; c <= kCommits; ++c) {
    stream += fmt::format("commit refs/heads/main\nmark :{}\ncommitter b <b@x> {} +0000\ndata 2\nc\n", c, start + c * 60);
    const int n = 1 + static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) {
      const int i = static_cast<int>(rng() % kFiles);
      stream += blob(file_path(i), file_body(i, c));
    }
  }
  // The branch: 500 files changed in one commit after main's tip.
  stream += fmt::format("commit refs/heads/feat\nmark :{}\ncommitter b <b@x> {} +0000\ndata 2\nf\nfrom :{}\n",
                        kCommits + 1, start + (kCommits + 1) * 60, kCommits);
  for (int k = 0; k < kBranchFiles; ++k) {
    const int i = k * (kFiles / kBranchFiles);
    repo.branch_paths.push_back(file_path(i));
    stream += blob(file_path(i), file_body(i, 999999) + fmt::format("pub fn added{}() {{}}\n", i));
  }
  stream += "done\n";
  const fs::path in = repo.root.string() + ".stream";
  std::ofstream(in, std::ios::binary) << stream;
  run_git(repo.root, {"fast-import", "--quiet", "--done"}, in.c_str());
  fs::remove(in);
  run_git(repo.root, {"checkout", "-q", "-f", "main"});
  // 500 modified working-tree files, apart from the branch's.
  for (int k = 0; k < kDirtyFiles; ++k) {
    const int i = k * (kFiles / kDirtyFiles) + 7;
    std::ofstream(repo.root / file_path(i), std::ios::binary) << file_body(i, -1) << "pub fn dirty() {}\n";
  }
  // Untracked: half in a new folder, half beside tracked files.
  for (int k = 0; k < kUntrackedFiles; ++k) {
    const std::string rel = k % 2 == 0 ? fmt::format("notes/n{}.md", k) : fmt::format("src/m{}/draft{}.rs", k, k);
    const fs::path p = repo.root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "draft\n";
  }
  // The index written again a second after the last file, as a user's
  // checkout would have it: git, which compares whole seconds, would
  // otherwise hash every file written in the index's second on each call.
  ::sleep(1);
  run_git(repo.root, {"update-index", "-q", "--refresh", "--force-write-index"});
  return repo;
}

// One call at a time, matched by id.
class Client {
 public:
  explicit Client(const fs::path& root) : server_(root) {}
  bool ok() const { return server_.ok(); }
  std::string call(const std::string& tool, const std::string& args) {
    return tessarin::bench::call_and_wait(server_, next_id_++, tool, args);
  }

 private:
  tessarin::bench::Server server_;
  std::uint64_t next_id_ = 1;
};

struct Session {
  Repo repo;
  std::unique_ptr<Client> server;
  double ready_s = 0;
};

Session& session() {
  static std::unique_ptr<Session> s;
  if (s) return *s;
  s = std::make_unique<Session>();
  s->repo = make_repo();
  const auto start = Clock::now();
  s->server = std::make_unique<Client>(s->repo.root);
  while (s->server->ok()) {
    const std::string line = s->server->call("what_changed", R"({"since":0,"path_prefix":"none/"})");
    if (line.empty() || line.find("Index is loading") == std::string::npos) break;
    ::usleep(20000);
  }
  s->ready_s = std::chrono::duration<double>(Clock::now() - start).count();
  // The history statistics computed after the load would share the cores
  // with the first figures: wait for them, and for the rest to settle.
  const std::string probe = fmt::format(R"({{"path":"{}","include_co_changes":true}})", kImpactFile);
  for (int i = 0; i < 600 && s->server->call("analyze_file_impact", probe).find("still loading") != std::string::npos; ++i)
    ::usleep(100000);
  ::sleep(3);
  return *s;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A git command timed beside our call, and the name of its counters.
struct GitFigure {
  std::string name;
  std::vector<std::string> args;
};

// Our call and git's commands, interleaved; medians in milliseconds. The
// first command's ratio is "ratio", each other's "ratio_{name}".
void side_by_side(benchmark::State& state, const std::string& tool, const std::string& args,
                  const std::vector<GitFigure>& gits, const char* must_hold) {
  Session& s = session();
  if (!s.server->ok()) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::string probe = s.server->call(tool, args);
  if (probe.find(must_hold) == std::string::npos) {
    state.SkipWithError(("unexpected answer: " + probe.substr(0, 300)).c_str());
    return;
  }
  std::vector<double> ours;
  std::vector<std::vector<double>> theirs(gits.size());
  for (auto _ : state) {
    for (int r = 0; r < kRuns; ++r) {
      auto t = Clock::now();
      s.server->call(tool, args);
      ours.push_back(ms_since(t));
      for (std::size_t g = 0; g < gits.size(); ++g) {
        std::vector<std::string> cmd{"git", "-C", s.repo.root.string()};
        cmd.insert(cmd.end(), gits[g].args.begin(), gits[g].args.end());
        t = Clock::now();
        tessarin::bench::run_to_end(cmd, {nullptr, true});
        theirs[g].push_back(ms_since(t));
      }
    }
  }
  const double a = median(ours);
  state.counters["ours_ms"] = a;
  for (std::size_t g = 0; g < gits.size(); ++g) {
    const double b = median(theirs[g]);
    state.counters[gits[g].name + "_ms"] = b;
    state.counters[g == 0 ? std::string("ratio") : "ratio_" + gits[g].name] = b > 0 ? a / b : 0;
  }
  state.counters["ready_s"] = s.ready_s;
}

void BM_WhatChangedGitRef(benchmark::State& state) {
  side_by_side(state, "what_changed", R"({"git_ref":"feat"})",
               {{"git", {"diff", "--name-status", "--no-renames", "feat"}}}, "exact (git ref diff)");
}
BENCHMARK(BM_WhatChangedGitRef)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WhatChangedUncommitted(benchmark::State& state) {
  side_by_side(state, "what_changed", R"({"uncommitted":true})", {{"git", {"status", "--porcelain", "-uall"}}},
               "exact (uncommitted working tree)");
}
BENCHMARK(BM_WhatChangedUncommitted)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same answer beside git's tracked-only list, which reads no folder for
// untracked files, and beside the status that does.
void BM_WhatChangedUncommittedBesideGitDiff(benchmark::State& state) {
  side_by_side(state, "what_changed", R"({"uncommitted":true})",
               {{"git_diff", {"diff", "--name-only"}}, {"git_status", {"status", "--porcelain", "-uall"}}},
               "exact (uncommitted working tree)");
}
BENCHMARK(BM_WhatChangedUncommittedBesideGitDiff)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DiffSymbols500Files(benchmark::State& state) {
  side_by_side(state, "diff_symbols", R"({"base":"main","target":"feat"})",
               {{"git", {"diff", "--stat", "--no-renames", "main...feat"}}}, "500 files changed");
}
BENCHMARK(BM_DiffSymbols500Files)->Iterations(1)->Unit(benchmark::kMillisecond);

// Two versions of the file in turn, written between the timed calls.
void BM_AnalyzeFileImpact1000Lines(benchmark::State& state) {
  Session& s = session();
  if (!s.server->ok()) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::string args = fmt::format(R"({{"path":"{}"}})", kImpactFile);
  std::vector<double> lat;
  for (auto _ : state) {
    for (int i = 0; i < kImpactCalls; ++i) {
      std::ofstream(s.repo.root / kImpactFile, std::ios::binary | std::ios::trunc) << impact_body(i % 2 + 1);
      const auto t = Clock::now();
      const std::string line = s.server->call("analyze_file_impact", args);
      lat.push_back(ms_since(t));
      if (line.find("Impact: ") == std::string::npos) {
        state.SkipWithError(("unexpected answer: " + line.substr(0, 300)).c_str());
        return;
      }
    }
  }
  std::sort(lat.begin(), lat.end());
  state.counters["p50_ms"] = lat[lat.size() / 2];
  state.counters["p99_ms"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
}
BENCHMARK(BM_AnalyzeFileImpact1000Lines)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
