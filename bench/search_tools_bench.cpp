// search_text and search_files end to end over JSON-RPC: a generated git
// project of 1,000 or 10,000 files loaded once, the server serving stdio on
// pipes, one request written and its answer line read per iteration (warm).
// The comparison programs run on the same tree in the same process:
// rg -F -i -n, rg -P, git status --porcelain -uall, git ls-files | grep -i.
// BM_SearchFilesRss reports the resident set before and after 10,000 calls.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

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

  // Calls a tool; the answer line's size.
  std::size_t call(const std::string& tool, const std::string& arguments) {
    write_all(in_[1], R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                          R"(","arguments":)" + arguments + "}}\n");
    return read_line();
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

}  // namespace
