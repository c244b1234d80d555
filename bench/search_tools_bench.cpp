// search_text and search_files end to end over JSON-RPC: a generated git
// project of 1,000 or 10,000 files loaded once, the server serving stdio on
// pipes, one request written and its answer line read per iteration (warm).
// The comparison programs run on the same tree in the same process:
// rg -F -i -n, rg -P, git status --porcelain -uall, git ls-files | grep -i.
// BM_SearchFilesRss reports the resident set before and after 10,000 calls.
// BM_ReferenceTools and the two after it do the same for search_symbols,
// find_references and find_dependents (see there).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "live_index/importers.h"
#include "live_index/load.h"
#include "live_index/shared_index.h"
#include "project_gen.h"
#include "protocol/index_state.h"
#include "protocol/mcp_server.h"
#include "protocol/stdio_server.h"
#include "protocol/token_stats.h"
#include "runtime/runtime.h"
#include "spawn.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = tessarin::protocol;
using tessarin::bench::run_to_end;
using tessarin::bench::SpawnIo;

void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

double rss_mb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One served project and a client on its pipes.
class Served {
 public:
  explicit Served(std::size_t files) : rt_(8) {
    root_ = fs::temp_directory_path() / ("tessarin-search-bench-" + std::to_string(files));
    project_ = tessarin::bench::generate_project(root_, files);
    start();
  }
  // A git copy of the first `files` regular files of `source` in path order
  // (all of them for 0).
  Served(const fs::path& source, std::size_t files) : rt_(8) {
    root_ = fs::temp_directory_path() / ("tessarin-search-bench-copy-" + std::to_string(files));
    std::error_code ec;
    fs::remove_all(root_, ec);
    std::vector<fs::path> all;
    for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) all.push_back(it->path());
    }
    std::sort(all.begin(), all.end());
    if (files != 0 && all.size() > files) all.resize(files);
    for (const auto& p : all) {
      const fs::path to = root_ / fs::relative(p, source);
      fs::create_directories(to.parent_path(), ec);
      fs::copy_file(p, to, fs::copy_options::overwrite_existing, ec);
    }
    start();
  }

 private:
  void start() {
    SpawnIo io{nullptr, true, root_.c_str()};
    run_to_end({"git", "init", "-q"}, io);
    run_to_end({"git", "add", "."}, io);
    run_to_end({"git", "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "init"}, io);
    // Untracked files for the empty-search check and the path hint.
    for (int i = 0; i < 20; ++i) {
      std::ofstream(root_ / ("notes_" + std::to_string(i) + ".txt")) << "untracked note " << i << "\n";
    }
    auto loaded = tessarin::live_index::load_project(root_);
    if (!loaded) return;
    file_count_ = tessarin::live_index::load_live_index(**loaded)->files.size();
    pick_probes(*tessarin::live_index::load_live_index(**loaded));
    auto server = protocol::new_mcp_server(
        "bench", std::make_shared<protocol::FixedIndexState>(protocol::IndexStatus{protocol::IndexState::Ready, std::nullopt}),
        root_, protocol::new_token_stats());
    server.shared_index = *loaded;
    server.blocking = &rt_.blocking();
    if (::pipe(in_) != 0 || ::pipe(out_) != 0) return;
    serving_ = std::thread([this, server] { protocol::serve_stdio(rt_, server, in_[0], out_[1]); });
    write_all(in_[1], R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                      "\n" R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    read_line();
    ok_ = true;
  }

  void pick_probes(const tessarin::live_index::LiveIndex& index) {
    std::vector<std::string> paths;
    index.files.for_each([&](const std::string& p, const auto&) { paths.push_back(p); });
    std::sort(paths.begin(), paths.end());
    for (std::size_t i = paths.size() / 2; i < paths.size() && (defined_.empty() || called_.empty()); ++i) {
      const auto* f = index.file(paths[i]);
      for (const auto& sym : f->symbols) {
        if (defined_.empty() && sym.kind == tessarin::parsing::SymbolKind::Function && sym.name.size() > 4 &&
            sym.name.find(':') == std::string::npos)
          defined_ = sym.name;
      }
      for (const auto& r : f->references) {
        if (called_.empty() && r.kind == tessarin::parsing::ReferenceKind::Call && r.name.size() > 4) called_ = r.name;
      }
    }
    for (std::size_t i = 0; i < paths.size() && imported_.empty(); i += std::max<std::size_t>(1, paths.size() / 200)) {
      if (!tessarin::live_index::collect_file_dependents(index, paths[i]).empty()) imported_ = paths[i];
    }
  }

 public:
  ~Served() {
    if (serving_.joinable()) {
      ::close(in_[1]);
      // Drain whatever is left so the server's writer never blocks.
      std::thread drain([this] {
        char buf[65536];
        while (::read(out_[0], buf, sizeof buf) > 0) {
        }
      });
      serving_.join();
      ::close(out_[1]);
      drain.join();
      ::close(in_[0]);
      ::close(out_[0]);
    }
  }
  bool ok() const { return ok_; }
  const fs::path& root() const { return root_; }
  const tessarin::bench::GeneratedProject& project() const { return project_; }
  std::size_t file_count() const { return file_count_; }
  // A function defined in the tree, a name it calls, a file others import.
  const std::string& defined_name() const { return defined_; }
  const std::string& called_name() const { return called_; }
  const std::string& imported_path() const { return imported_; }

  // Calls a tool; the answer line's size.
  std::size_t call(const std::string& tool, const std::string& arguments) {
    write_all(in_[1], R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                          R"(","arguments":)" + arguments + "}}\n");
    return read_line();
  }

  // `n` calls written at once, then their `n` answers read.
  void call_many(const std::string& tool, const std::string& arguments, int n) {
    std::string batch;
    for (int i = 0; i < n; ++i) {
      batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 2) + R"(,"method":"tools/call","params":{"name":")" + tool +
               R"(","arguments":)" + arguments + "}}\n";
    }
    write_all(in_[1], batch);
    for (int i = 0; i < n; ++i) read_line();
  }

 private:
  std::size_t read_line() {
    std::size_t n = 0;
    for (;;) {
      if (pending_.empty()) {
        char buf[65536];
        ssize_t got = ::read(out_[0], buf, sizeof buf);
        if (got <= 0) return n;
        pending_.assign(buf, static_cast<std::size_t>(got));
      }
      auto nl = pending_.find('\n');
      if (nl == std::string::npos) {
        n += pending_.size();
        pending_.clear();
        continue;
      }
      n += nl + 1;
      pending_.erase(0, nl + 1);
      return n;
    }
  }

  tessarin::runtime::Runtime rt_;
  fs::path root_;
  tessarin::bench::GeneratedProject project_;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread serving_;
  std::string pending_;
  std::size_t file_count_ = 0;
  std::string defined_, called_, imported_;
  bool ok_ = false;
};

Served& served(std::size_t files) {
  static std::map<std::size_t, std::unique_ptr<Served>> all;
  auto& s = all[files];
  if (!s) s = std::make_unique<Served>(files);
  return *s;
}

// A function defined once and called from few places.
std::string rare_name(const Served& s) { return s.project().function_names[s.project().function_names.size() / 2 + 1]; }

struct TextCase {
  const char* name;
  std::string (*arguments)(const Served&);
  std::vector<std::string> (*rg)(const Served&);
};

const TextCase kTextCases[] = {
    {"rare_identifier", [](const Served& s) { return R"({"query":")" + rare_name(s) + R"("})"; },
     [](const Served& s) { return std::vector<std::string>{"rg", "--no-config", "-F", "-i", "-n", rare_name(s), "."}; }},
    {"common_word", [](const Served&) { return std::string(R"({"query":"wrapping_mul"})"); },
     [](const Served&) { return std::vector<std::string>{"rg", "--no-config", "-F", "-i", "-n", "wrapping_mul", "."}; }},
    {"three_terms", [](const Served&) { return std::string(R"({"terms":["f7_1","f70_2","f700_3"]})"); },
     [](const Served&) {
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
  for (auto _ : state) bytes = s.call("search_text", args);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_Comparison(benchmark::State& state) {
  auto& s = served(static_cast<std::size_t>(state.range(0)));
  const auto& c = kTextCases[state.range(1)];
  state.SetLabel(c.name);
  auto args = c.rg(s);
  SpawnIo io{nullptr, true, s.root().c_str()};
  for (auto _ : state) {
    if (!run_to_end(args, io)) {
      state.SkipWithError("comparison program did not start");
      return;
    }
  }
}

void text_args(benchmark::internal::Benchmark* b) {
  for (long files : {1000L, 10000L}) {
    for (long c = 0; c < static_cast<long>(std::size(kTextCases)); ++c) b->Args({files, c});
  }
}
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
  std::string path = s.project().paths[s.project().paths.size() / 3];
  std::string args = resolve ? R"({"query":")" + path + R"(","resolve":true})" : std::string(R"({"query":"m12"})");
  state.SetLabel(resolve ? "resolve" : "ranked");
  for (auto _ : state) s.call("search_files", args);
}
BENCHMARK(BM_SearchFiles)->ArgsProduct({{1000, 10000}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitLsFilesGrep(benchmark::State& state) {
  auto& s = served(static_cast<std::size_t>(state.range(0)));
  SpawnIo io{nullptr, true, s.root().c_str()};
  for (auto _ : state) run_to_end({"sh", "-c", "git ls-files | grep -i m12"}, io);
}
BENCHMARK(BM_GitLsFilesGrep)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchFilesRss(benchmark::State& state) {
  auto& s = served(10000);
  if (!s.ok()) {
    state.SkipWithError("project did not load");
    return;
  }
  for (int i = 0; i < 200; ++i) s.call("search_files", R"({"query":"m12"})");
  double before = rss_mb();
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) s.call("search_files", R"({"query":"m1)" + std::to_string(i % 100) + R"("})");
  }
  double after = rss_mb();
  state.counters["rss_before_mb"] = before;
  state.counters["rss_after_mb"] = after;
  state.counters["growth_pct"] = before > 0 ? (after - before) * 100.0 / before : 0.0;
}
BENCHMARK(BM_SearchFilesRss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// search_symbols, find_references and find_dependents over JSON-RPC, side by
// side with `rg -n -w NAME` and `readtags` on a `ctags -R` tags file of the
// same tree in the same run: the generated project (1,000 and 10,000 files)
// and git copies of the Boost headers (1,000, 10,000 and all files). Each
// case reports p50 and p99 of single calls in milliseconds.
struct Percentiles {
  double p50 = 0, p99 = 0;
};

template <typename F>
Percentiles time_calls(int n, F&& f) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f(i);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Trees: 0 and 1 the generated project, 2 to 4 the Boost copies.
constexpr long kTrees[][2] = {{0, 1000}, {0, 10000}, {1, 1000}, {1, 10000}, {1, 0}};

Served& tree(long which) {
  const long kind = kTrees[which][0];
  const auto files = static_cast<std::size_t>(kTrees[which][1]);
  if (kind == 0) return served(files);
  static std::map<std::size_t, std::unique_ptr<Served>> all;
  auto& s = all[files];
  if (!s) s = std::make_unique<Served>(fs::path("/usr/include/boost"), files);
  return *s;
}

const fs::path& tags_file(Served& s) {
  static std::map<const Served*, fs::path> made;
  auto& t = made[&s];
  if (t.empty()) {
    t = s.root().string() + ".tags";
    run_to_end({"ctags", "-R", "--sort=yes", "-f", t.string(), "."}, SpawnIo{nullptr, true, s.root().c_str()});
  }
  return t;
}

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
  const std::string tags = tags_file(s).string();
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
  for (auto _ : state) got = time_calls(tool >= 3 ? 30 : 300, once);
  state.counters["p50_ms"] = got.p50;
  state.counters["p99_ms"] = got.p99;
  state.counters["files"] = static_cast<double>(s.file_count());
}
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
  const auto& names = s.project().function_names;
  for (int i = 0; i < 300; ++i) s.call("search_symbols", R"({"query":")" + s.defined_name() + R"("})");
  const double before = rss_mb();
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      const std::string& n = names[static_cast<std::size_t>(i * 7919) % names.size()];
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
