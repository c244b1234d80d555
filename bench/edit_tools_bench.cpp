// The edit tools end to end: JSON-RPC over pipes to a served git project,
// each call written and its answer line read, with the comparison in the
// same run:
// - each single-symbol tool on a 3 KB file of a 1,000-file and of a
//   10,000-file project, beside the floor (a plain write + fsync + rename of
//   the same bytes) and `sed -i … F && sync F` on a copy of the file; the
//   10,000-file run also gives its p50 over the 1,000-file one;
// - a dry run and a keyed replay of replace_symbol_body;
// - one replace_symbol_body alone beside eight on eight files at once, and
//   the same pair for the floor: one plain write + fsync + rename beside
//   eight at once on eight waiting threads, each file in its own folder;
// - batch_edit of 100 edits over 10 files of a 1,000-file project, beside
//   the floor: a plain write + fsync + rename of the same 10 files' bytes;
// - batch_rename of a name used in 1,000 files, beside
//   `git grep -l -w N | xargs sed -i 's/\bN\b/M/g' && sync` on an identical
//   copy, and the same rename as a dry run;
// - the reconciliation sweep before a rename over 10,000 files, alone.
// Per-iteration times are reported as p50_ms and p99_ms counters.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "live_index/build/load.h"
#include "mcp/mcp_server.h"
#include "served_project.h"
#include "spawn.h"
#include "tools/edit/batch_rename.h"

namespace fs = std::filesystem;
using namespace tessarin;

namespace {

// A Rust file of about 3 KB: `functions` small functions of its own, and a
// call of the shared name when `uses_shared`.
std::string rust_file(std::size_t file, std::size_t functions, bool uses_shared, std::size_t body_round = 0) {
  std::string out;
  if (file == 0) out += "pub fn shared_helper(x: i32) -> i32 {\n    x + 1\n}\n\n";
  for (std::size_t k = 0; k < functions; ++k) {
    out += fmt::format("pub fn f{}_{}(x: i32) -> i32 {{\n    let y = x * {} + {};\n    y - {}\n}}\n\n", file, k, k + 1,
                       body_round, k);
  }
  if (uses_shared) out += fmt::format("pub fn use_{}() -> i32 {{\n    shared_helper({})\n}}\n", file, file);
  while (out.size() < 3000) out += "// padding line to bring the file to a usual size\n";
  return out;
}

std::string rel(std::size_t i) { return fmt::format("src/d{}/m{}.rs", i % 20, i); }

// Writes the project at `root` (and, when `copy` is given, the same files
// there); every file uses the shared name when `all_use_shared`.
void write_project(const fs::path& root, std::size_t files, bool all_use_shared, const fs::path* copy = nullptr) {
  std::error_code ec;
  fs::remove_all(root, ec);
  if (copy) fs::remove_all(*copy, ec);
  for (std::size_t i = 0; i < files; ++i) {
    const std::string text = rust_file(i, 10, all_use_shared);
    for (const fs::path* base : {&root, copy}) {
      if (!base) continue;
      const fs::path p = *base / rel(i);
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << text;
    }
  }
}

void git_commit(const fs::path& root) {
  bench::SpawnIo io{nullptr, true, root.c_str()};
  bench::run_to_end({"git", "init", "-q"}, io);
  bench::run_to_end({"git", "add", "."}, io);
  bench::run_to_end({"git", "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "init"}, io);
}

void report(benchmark::State& state, std::vector<double>& ms, const char* prefix = "") {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[fmt::format("{}p50_ms", prefix)] = ms[ms.size() / 2];
  state.counters[fmt::format("{}p99_ms", prefix)] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

template <typename F>
double time_ms(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The floor of one file's write: the bytes, fsync, rename over the file.
void plain_write(const fs::path& target, const std::string& bytes) {
  const fs::path tmp = target.string() + ".floor-tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  bench::write_all(fd, bytes);
  ::fsync(fd);
  ::close(fd);
  std::rename(tmp.c_str(), target.c_str());
}

bench::Served& served_edit_project() {
  static std::unique_ptr<bench::Served> s;
  if (!s) {
    const fs::path root = fs::temp_directory_path() / "tessarin-edit-tools-bench-edit";
    write_project(root, 1000, false);
    s = std::make_unique<bench::Served>(bench::Served::InPlace{}, root);
  }
  return *s;
}

bench::Served& served_large_project() {
  static std::unique_ptr<bench::Served> s;
  if (!s) {
    const fs::path root = fs::temp_directory_path() / "tessarin-edit-tools-bench-edit-10000";
    write_project(root, 10000, false);
    s = std::make_unique<bench::Served>(bench::Served::InPlace{}, root);
  }
  return *s;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string json_text(const std::string& s) { return nlohmann::json(s).dump(); }

void run_shell(const std::string& script, const fs::path& cwd) {
  bench::SpawnIo io{nullptr, true, cwd.c_str()};
  bench::run_to_end({"sh", "-c", script}, io);
}

// p50 of replace_symbol_body on the 1,000-file project, for the 10,000-file run.
double& replace_p50_at_1000() {
  static double p50 = 0;
  return p50;
}

// Each single-symbol tool once per iteration on file 500 of the project,
// every call a real write: replace_symbol_body and edit_within_symbol flip
// between two texts, insert_symbol adds a function that delete_symbol then
// removes. Beside them, the floor and sed on a copy outside the project.
void BM_SingleSymbolTools(benchmark::State& state) {
  const std::size_t files = static_cast<std::size_t>(state.range(0));
  bench::Served& s = files >= 10000 ? served_large_project() : served_edit_project();
  if (!s.ok()) {
    state.SkipWithError("project did not load");
    return;
  }
  const std::size_t f = 500;
  const std::string path = rel(f);
  const fs::path side = fs::temp_directory_path() / fmt::format("tessarin-edit-tools-bench-side-{}", files);
  fs::create_directories(side);
  const fs::path floor_file = side / "floor.rs";
  const fs::path sed_file = side / "sed.rs";
  std::ofstream(sed_file, std::ios::binary) << read_text(s.root() / path);
  std::vector<double> replace, within, insert, remove, floor, sed;
  std::size_t round = 0;
  for (auto _ : state) {
    const bool odd = round++ % 2 != 0;
    const std::string body =
        fmt::format("pub fn f{}_0(x: i32) -> i32 {{\n    let y = x * 1 + {};\n    y - 0\n}}", f, odd ? 0 : 7);
    replace.push_back(time_ms([&] {
      s.call("replace_symbol_body", fmt::format(R"({{"path":"{}","name":"f{}_0","new_body":{}}})", path, f,
                                                json_text(body)));
    }));
    const std::string from = odd ? "y - 9" : "y - 1";
    const std::string to = odd ? "y - 1" : "y - 9";
    within.push_back(time_ms([&] {
      s.call("edit_within_symbol", fmt::format(R"({{"path":"{}","name":"f{}_1","old_text":"{}","new_text":"{}"}})",
                                               path, f, from, to));
    }));
    const std::string extra = fmt::format("pub fn extra_{}() -> i32 {{\n    1\n}}", f);
    insert.push_back(time_ms([&] {
      s.call("insert_symbol", fmt::format(R"({{"path":"{}","name":"f{}_2","content":{}}})", path, f, json_text(extra)));
    }));
    if (round == 1) {
      const std::string now = read_text(s.root() / path);
      if (now.find(body) == std::string::npos || now.find("y - 9") == std::string::npos ||
          now.find("extra_") == std::string::npos) {
        state.SkipWithError("an edit did not land");
        return;
      }
    }
    remove.push_back(time_ms([&] {
      s.call("delete_symbol", fmt::format(R"({{"path":"{}","name":"extra_{}"}})", path, f));
    }));
    const std::string bytes = read_text(s.root() / path);
    floor.push_back(time_ms([&] { plain_write(floor_file, bytes); }));
    const std::string script = fmt::format("sed -i 's/{}$/{}/' sed.rs && sync sed.rs", from, to);
    sed.push_back(time_ms([&] { run_shell(script, side); }));
  }
  if (read_text(s.root() / path).find("extra_") != std::string::npos) state.SkipWithError("delete_symbol did not land");
  report(state, replace, "replace_");
  report(state, within, "within_");
  report(state, insert, "insert_");
  report(state, remove, "delete_");
  report(state, floor, "floor_");
  report(state, sed, "sed_");
  if (files < 10000) {
    replace_p50_at_1000() = state.counters["replace_p50_ms"];
  } else if (replace_p50_at_1000() > 0) {
    state.counters["replace_p50_over_1000"] = state.counters["replace_p50_ms"] / replace_p50_at_1000();
  }
}
BENCHMARK(BM_SingleSymbolTools)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// Eight threads that each run job(i) when released: the floor's eight
// writes at once without the cost of starting threads.
class EightWriters {
 public:
  explicit EightWriters(std::function<void(std::size_t)> job) : job_(std::move(job)) {
    for (std::size_t i = 0; i < 8; ++i) threads_.emplace_back([this, i] { loop(i); });
  }
  ~EightWriters() {
    stop_ = true;
    start_.arrive_and_wait();
    for (auto& t : threads_) t.join();
  }
  void run() {
    start_.arrive_and_wait();
    done_.arrive_and_wait();
  }

 private:
  void loop(std::size_t i) {
    for (;;) {
      start_.arrive_and_wait();
      if (stop_) return;
      job_(i);
      done_.arrive_and_wait();
    }
  }
  std::function<void(std::size_t)> job_;
  std::barrier<> start_{9};
  std::barrier<> done_{9};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Edits of different files do not wait on each other: one replace_symbol_body
// alone, then eight on eight files sent at once, every iteration a real
// write; `eight_over_one` is the ratio of their p50s. Beside it the file
// system's own ratio, `floor_eight_over_one`: eight plain writes at once can
// take no less.
void BM_EightFilesAtOnce(benchmark::State& state) {
  bench::Served& s = served_edit_project();
  if (!s.ok()) {
    state.SkipWithError("project did not load");
    return;
  }
  auto replace = [](std::size_t f, std::size_t round) {
    const std::string body = fmt::format("pub fn f{}_3(x: i32) -> i32 {{\n    let y = x * 4 + {};\n    y - 3\n}}", f,
                                         round % 2 == 0 ? 5 : 6);
    return std::pair<std::string, std::string>{
        "replace_symbol_body",
        fmt::format(R"({{"path":"{}","name":"f{}_3","new_body":{}}})", rel(f), f, json_text(body))};
  };
  const fs::path side = fs::temp_directory_path() / "tessarin-edit-tools-bench-eight-floor";
  std::vector<std::string> bytes;
  for (std::size_t i = 0; i <= 8; ++i) {
    fs::create_directories(side / fmt::format("d{}", i));
    bytes.push_back(read_text(s.root() / rel(i < 8 ? 600 + i : 400)));
  }
  auto floor_file = [&](std::size_t i) { return side / fmt::format("d{}", i) / "floor.rs"; };
  EightWriters writers([&](std::size_t i) { plain_write(floor_file(i), bytes[i]); });
  std::vector<double> one, eight, floor_one, floor_eight;
  std::size_t round = 0;
  for (auto _ : state) {
    ++round;
    const auto single = replace(400, round);
    one.push_back(time_ms([&] { s.call(single.first, single.second); }));
    std::vector<std::pair<std::string, std::string>> calls;
    for (std::size_t f = 600; f < 608; ++f) calls.push_back(replace(f, round));
    eight.push_back(time_ms([&] { s.call_each(calls); }));
    floor_one.push_back(time_ms([&] { plain_write(floor_file(8), bytes[8]); }));
    floor_eight.push_back(time_ms([&] { writers.run(); }));
  }
  for (std::size_t f = 600; f < 608; ++f) {
    if (read_text(s.root() / rel(f)).find(fmt::format("x * 4 + {}", round % 2 == 0 ? 5 : 6)) == std::string::npos) {
      state.SkipWithError("an edit did not land");
    }
  }
  report(state, one, "one_");
  report(state, eight, "eight_");
  report(state, floor_one, "floor_one_");
  report(state, floor_eight, "floor_eight_");
  if (state.counters["one_p50_ms"] > 0)
    state.counters["eight_over_one"] = state.counters["eight_p50_ms"] / state.counters["one_p50_ms"];
  if (state.counters["floor_one_p50_ms"] > 0)
    state.counters["floor_eight_over_one"] = state.counters["floor_eight_p50_ms"] / state.counters["floor_one_p50_ms"];
}
BENCHMARK(BM_EightFilesAtOnce)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();

// A dry run changes nothing; a keyed call sent again answers from the store.
void BM_DryRunAndKeyedReplay(benchmark::State& state) {
  bench::Served& s = served_edit_project();
  if (!s.ok()) {
    state.SkipWithError("project did not load");
    return;
  }
  const std::size_t f = 600;
  const std::string body = fmt::format("pub fn f{}_3(x: i32) -> i32 {{\n    let y = x * 4 + 5;\n    y - 3\n}}", f);
  const std::string dry = fmt::format(R"({{"path":"{}","name":"f{}_3","new_body":{},"dry_run":true}})", rel(f), f,
                                      json_text(body));
  const std::string keyed = fmt::format(R"({{"path":"{}","name":"f{}_3","new_body":{},"idempotency_key":"bench-replay"}})",
                                        rel(f), f, json_text(body));
  s.call("replace_symbol_body", keyed);
  const std::string after = read_text(s.root() / rel(f));
  std::vector<double> dry_ms, replay_ms;
  for (auto _ : state) {
    dry_ms.push_back(time_ms([&] { s.call("replace_symbol_body", dry); }));
    replay_ms.push_back(time_ms([&] { s.call("replace_symbol_body", keyed); }));
  }
  if (read_text(s.root() / rel(f)) != after) state.SkipWithError("a dry run or a replay wrote");
  report(state, dry_ms, "dry_run_");
  report(state, replay_ms, "replay_");
}
BENCHMARK(BM_DryRunAndKeyedReplay)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// 100 edits: every function of files 0..9 gets a new body; odd rounds and
// even rounds differ, so every call writes.
std::string hundred_edits(std::size_t round) {
  std::string edits;
  for (std::size_t f = 0; f < 10; ++f) {
    for (std::size_t k = 0; k < 10; ++k) {
      if (!edits.empty()) edits += ',';
      const std::string body = fmt::format("pub fn f{}_{}(x: i32) -> i32 {{\n    let y = x * {} + {};\n    y - {}\n}}",
                                           f, k, k + 1, round % 2 + 1, k);
      edits += fmt::format(R"({{"path":"{}","name":"f{}_{}","operation":{{"type":"replace","new_body":{}}}}})", rel(f),
                           f, k, nlohmann::json(body).dump());
    }
  }
  return R"({"edits":[)" + edits + "]}";
}

void BM_BatchEdit100EditsOver10Files(benchmark::State& state) {
  bench::Served& s = served_edit_project();
  if (!s.ok()) {
    state.SkipWithError("project did not load");
    return;
  }
  std::vector<double> tool, floor;
  std::size_t round = 0;
  for (auto _ : state) {
    const std::string args = hundred_edits(round++);
    tool.push_back(time_ms([&] { s.call("batch_edit", args); }));
    std::vector<std::string> bytes;
    for (std::size_t f = 0; f < 10; ++f) bytes.push_back(rust_file(f, 10, false, round % 2 + 1));
    floor.push_back(time_ms([&] {
      for (std::size_t f = 0; f < 10; ++f) plain_write(s.root() / (rel(f) + ".floor"), bytes[f]);
    }));
  }
  report(state, tool);
  report(state, floor, "floor_");
}
BENCHMARK(BM_BatchEdit100EditsOver10Files)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

struct RenameProject {
  std::unique_ptr<bench::Served> served;
  fs::path copy;
};

RenameProject& rename_project() {
  static RenameProject p;
  if (!p.served) {
    const fs::path root = fs::temp_directory_path() / "tessarin-edit-tools-bench-rename";
    p.copy = fs::temp_directory_path() / "tessarin-edit-tools-bench-rename-copy";
    write_project(root, 1000, true, &p.copy);
    git_commit(p.copy);
    p.served = std::make_unique<bench::Served>(bench::Served::InPlace{}, root);
  }
  return p;
}

void BM_BatchRenameIn1000Files(benchmark::State& state) {
  RenameProject& p = rename_project();
  if (!p.served->ok()) {
    state.SkipWithError("project did not load");
    return;
  }
  std::vector<double> tool, sed;
  std::size_t round = 0;
  for (auto _ : state) {
    const bool back = round++ % 2 != 0;
    const std::string from = back ? "shared_helper2" : "shared_helper";
    const std::string to = back ? "shared_helper" : "shared_helper2";
    tool.push_back(time_ms([&] {
      p.served->call("batch_rename",
                     fmt::format(R"({{"path":"{}","name":"{}","new_name":"{}"}})", rel(0), from, to));
    }));
    const std::string script =
        fmt::format("git grep -l -w {0} | xargs sed -i 's/\\b{0}\\b/{1}/g' && sync", from, to);
    bench::SpawnIo io{nullptr, true, p.copy.c_str()};
    sed.push_back(time_ms([&] { bench::run_to_end({"sh", "-c", script}, io); }));
  }
  report(state, tool);
  report(state, sed, "git_grep_sed_");
}
BENCHMARK(BM_BatchRenameIn1000Files)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// The same rename as a dry run: resolution, sweep and report without writes.
void BM_BatchRenameDryRunIn1000Files(benchmark::State& state) {
  RenameProject& p = rename_project();
  if (!p.served->ok()) {
    state.SkipWithError("project did not load");
    return;
  }
  const std::string args = fmt::format(
      R"({{"path":"{}","name":"shared_helper","new_name":"shared_helper2","dry_run":true}})", rel(0));
  std::vector<double> ms;
  for (auto _ : state) ms.push_back(time_ms([&] { p.served->call("batch_rename", args); }));
  report(state, ms);
}
BENCHMARK(BM_BatchRenameDryRunIn1000Files)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_RenameSweepOf10000Files(benchmark::State& state) {
  static std::shared_ptr<live_index::SharedIndex> shared;
  static const fs::path root = fs::temp_directory_path() / "tessarin-edit-tools-bench-sweep";
  if (!shared) {
    write_project(root, 10000, false);
    auto loaded = live_index::load_project(root);
    if (!loaded) {
      state.SkipWithError("project did not load");
      return;
    }
    shared = *loaded;
  }
  tools::ToolContext server;
  server.shared_index = shared;
  std::vector<double> ms;
  for (auto _ : state) {
    ms.push_back(time_ms([&] { benchmark::DoNotOptimize(tools::edit_tools::prepare_batch_rename(server, root)); }));
  }
  report(state, ms);
}
BENCHMARK(BM_RenameSweepOf10000Files)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace
