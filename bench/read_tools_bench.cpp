// The read tools through the built server over pipes, as a client sees
// them: get_symbol (one target and a 10-target batch), a 100-line range, a
// whole 10 KB file, around_match and a mistyped path, 2,000 calls each with
// 1 and 8 in flight, on generated git repositories of 1,000 and 10,000
// files; beside them, in the same run, `sed -n 'S,Ep'` and `cat` on the
// same files. Reports p50/p99 latency, calls per second and RSS growth.
//
// The context tools, 2,000 calls each with one in flight: get_symbol_context
// as a bundle, in its default mode with `path`, with `file` and by name
// alone, and as a full trace; get_file_context, inspect_match,
// validate_file_syntax of an indexed file, and the symbol-context resource
// read; beside them `rg -n -w NAME` over the tree and `ctags -x FILE`.
//
// The server is build/<tree>/tessarin beside this benchmark's folder, or
// TESSARIN_BINARY.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corpus.h"
#include "spawn.h"
#include "stdio_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessarin::bench::kTemplates;
using tessarin::bench::Server;

constexpr std::size_t kCalls = 2000;
constexpr std::size_t kToolRuns = 400;  // sed and cat runs per figure


std::string expand(const char* unit, std::size_t n) {
  std::string out;
  for (const char* c = unit; *c != 0; ++c) {
    if (*c == '~') out += std::to_string(n);
    else out += *c;
  }
  return out;
}

const char* extension_of(tessarin::parsing::LanguageId l) {
  using L = tessarin::parsing::LanguageId;
  switch (l) {
    case L::Rust: return "rs";
    case L::Python: return "py";
    case L::JavaScript: return "js";
    case L::TypeScript: return "ts";
    case L::Go: return "go";
    case L::Java: return "java";
    case L::C: return "c";
    case L::Cpp: return "cpp";
    case L::CSharp: return "cs";
    default: return nullptr;
  }
}

// Files of about 10 KB, each a template repeated with running numbers; the
// Rust files define `Item{n}` and `helper` items that get_symbol asks for.
struct Repo {
  fs::path root;
  std::vector<std::string> rust_files;  // relative
  std::vector<std::size_t> rust_first;  // first running number in each
};

Repo make_repo(std::size_t files) {
  Repo repo;
  repo.root = fs::temp_directory_path() / fmt::format("tessarin-read-bench-{}-{}", files, ::getpid());
  fs::remove_all(repo.root);
  fs::create_directories(repo.root);
  std::vector<const tessarin::bench::Template*> usable;
  for (const auto& t : kTemplates)
    if (extension_of(t.language) != nullptr) usable.push_back(&t);
  std::size_t n = 0;
  for (std::size_t i = 0; i < files; ++i) {
    const auto* t = usable[i % usable.size()];
    const std::string rel = fmt::format("src/d{}/f{}.{}", i % 50, i, extension_of(t->language));
    fs::create_directories((repo.root / rel).parent_path());
    std::string text;
    const std::size_t first = n;
    while (text.size() < 10000) text += expand(t->unit, n++);
    std::ofstream(repo.root / rel, std::ios::binary) << text;
    if (t->language == tessarin::parsing::LanguageId::Rust) {
      repo.rust_files.push_back(rel);
      repo.rust_first.push_back(first);
    }
  }
  const char* cwd = repo.root.c_str();
  tessarin::bench::run_to_end({"git", "init", "-q"}, {nullptr, true, cwd});
  tessarin::bench::run_to_end({"git", "add", "-A"}, {nullptr, true, cwd});
  tessarin::bench::run_to_end({"git", "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "x"},
                              {nullptr, true, cwd});
  return repo;
}

std::uint64_t id_of(const std::string& line) {
  auto at = line.find("\"id\":");
  return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + 5, nullptr, 10);
}

struct Figures {
  double p50_us = 0, p99_us = 0, calls_per_s = 0;
};

// `request(id, i)` gives the request line of call i.
template <typename Request>
Figures drive_requests(Server& s, std::uint64_t& next_id, std::size_t in_flight, Request request) {
  std::map<std::uint64_t, Clock::time_point> sent;
  std::vector<double> lat;
  lat.reserve(kCalls);
  const auto start = Clock::now();
  std::size_t issued = 0, done = 0;
  while (done < kCalls) {
    while (issued < kCalls && issued - done < in_flight) {
      const std::uint64_t id = next_id++;
      sent[id] = Clock::now();
      s.send(request(id, issued));
      ++issued;
    }
    const std::string line = s.read_line();
    if (line.empty()) break;
    auto it = sent.find(id_of(line));
    if (it == sent.end()) continue;
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - it->second).count());
    sent.erase(it);
    ++done;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(lat.begin(), lat.end());
  Figures f;
  if (!lat.empty()) {
    f.p50_us = lat[lat.size() / 2];
    f.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  f.calls_per_s = secs > 0 ? static_cast<double>(done) / secs : 0;
  return f;
}

// `args(i)` gives the arguments of tool call i.
template <typename Args>
Figures drive(Server& s, std::uint64_t& next_id, std::size_t in_flight, const std::string& tool, Args args) {
  return drive_requests(s, next_id, in_flight,
                        [&](std::uint64_t id, std::size_t i) { return s.call(id, tool, args(i)); });
}

// Median wall time of one run of a comparison program.
double median_tool_us(const std::vector<std::vector<std::string>>& runs) {
  std::vector<double> t;
  for (std::size_t i = 0; i < kToolRuns; ++i) {
    const auto a = Clock::now();
    tessarin::bench::run_to_end(runs[i % runs.size()]);
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

struct Session {
  Repo repo;
  std::unique_ptr<Server> server;
  std::uint64_t next_id = 1;
  double ready_s = 0;
};

Session& session_for(std::size_t files) {
  static std::map<std::size_t, std::unique_ptr<Session>> sessions;
  auto& slot = sessions[files];
  if (slot) return *slot;
  slot = std::make_unique<Session>();
  slot->repo = make_repo(files);
  const auto start = Clock::now();
  slot->server = std::make_unique<Server>(slot->repo.root);
  for (;;) {
    const std::uint64_t id = slot->next_id++;
    slot->server->send(slot->server->call(id, "get_file_content", R"({"path":"x","estimate":true})"));
    std::string line;
    while (id_of(line = slot->server->read_line()) != id && !line.empty()) {
    }
    if (line.empty() || line.find("Index is loading") == std::string::npos) break;
    ::usleep(20000);
  }
  slot->ready_s = std::chrono::duration<double>(Clock::now() - start).count();
  return *slot;
}

enum Scenario { Symbol, Batch, Range, Whole, Match, Typo };

void BM_ReadTool(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const auto scenario = static_cast<Scenario>(state.range(1));
  const auto in_flight = static_cast<std::size_t>(state.range(2));
  Session& s = session_for(files);
  if (!s.server->ok() || s.repo.rust_files.empty()) {
    state.SkipWithError("server did not start");
    return;
  }
  const auto& rf = s.repo.rust_files;
  auto file = [&](std::size_t i) { return rf[(i * 7919) % rf.size()]; };
  auto item = [&](std::size_t i) { return s.repo.rust_first[(i * 7919) % rf.size()]; };
  auto args = [&](std::size_t i) -> std::string {
    switch (scenario) {
      case Symbol: return fmt::format(R"({{"path":"{}","name":"Item{}"}})", file(i), item(i));
      case Batch: {
        std::string t;
        for (std::size_t k = 0; k < 10; ++k) {
          if (k) t += ',';
          t += fmt::format(R"({{"path":"{}","name":"Item{}"}})", file(i + k), item(i + k));
        }
        return "{\"targets\":[" + t + "]}";
      }
      case Range: return fmt::format(R"({{"path":"{}","start_line":50,"end_line":149}})", file(i));
      case Whole: return fmt::format(R"({{"path":"{}"}})", file(i));
      case Match: return fmt::format(R"({{"path":"{}","around_match":"LIMIT_{}"}})", file(i), item(i));
      case Typo: return fmt::format(R"({{"path":"{}x","start_line":1,"end_line":5}})", file(i));
    }
    return "{}";
  };
  const std::string tool = scenario == Symbol || scenario == Batch ? "get_symbol" : "get_file_content";
  Figures f;
  std::uint64_t rss_before = 0, rss_after = 0;
  for (auto _ : state) {
    rss_before = s.server->rss_kib();
    f = drive(*s.server, s.next_id, in_flight, tool, args);
    rss_after = s.server->rss_kib();
  }
  state.counters["p50_us"] = f.p50_us;
  state.counters["p99_us"] = f.p99_us;
  state.counters["calls_per_s"] = f.calls_per_s;
  state.counters["rss_growth_pct"] =
      rss_before ? 100.0 * (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / rss_before : 0;
  state.counters["ready_s"] = s.ready_s;
  if (in_flight == 1 && (scenario == Range || scenario == Whole)) {
    std::vector<std::vector<std::string>> runs;
    for (std::size_t i = 0; i < 50; ++i) {
      const std::string abs = (s.repo.root / file(i)).string();
      if (scenario == Range) runs.push_back({"sed", "-n", "50,149p", abs});
      else runs.push_back({"cat", abs});
    }
    state.counters[scenario == Range ? "sed_median_us" : "cat_median_us"] = median_tool_us(runs);
  }
}

void Args(benchmark::internal::Benchmark* b) {
  for (long files : {1000L, 10000L})
    for (long sc = Symbol; sc <= Typo; ++sc)
      for (long k : {1L, 8L}) b->Args({files, sc, k});
}
// scenario: 0 get_symbol, 1 ten-target batch, 2 100-line range, 3 whole file, 4 around_match, 5 mistyped path
BENCHMARK(BM_ReadTool)->Apply(Args)->ArgNames({"files", "scenario", "in_flight"})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

enum ContextScenario { Bundle, DefaultPath, DefaultFile, DefaultName, Trace, FileContext, Inspect, Validate, Resource };

void BM_ContextTool(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const auto scenario = static_cast<ContextScenario>(state.range(1));
  Session& s = session_for(files);
  if (!s.server->ok() || s.repo.rust_files.empty()) {
    state.SkipWithError("server did not start");
    return;
  }
  const auto& rf = s.repo.rust_files;
  auto file = [&](std::size_t i) { return rf[(i * 7919) % rf.size()]; };
  auto item = [&](std::size_t i) { return s.repo.rust_first[(i * 7919) % rf.size()]; };
  auto request = [&](std::uint64_t id, std::size_t i) -> std::string {
    switch (scenario) {
      case Bundle:
        return s.server->call(id, "get_symbol_context",
                              fmt::format(R"({{"name":"Item{}","path":"{}","bundle":true}})", item(i), file(i)));
      case DefaultPath:
        return s.server->call(id, "get_symbol_context", fmt::format(R"({{"name":"Item{}","path":"{}"}})", item(i), file(i)));
      case DefaultFile:
        return s.server->call(id, "get_symbol_context", fmt::format(R"({{"name":"Item{}","file":"{}"}})", item(i), file(i)));
      case DefaultName: return s.server->call(id, "get_symbol_context", fmt::format(R"({{"name":"Item{}"}})", item(i)));
      case Trace:
        return s.server->call(id, "get_symbol_context",
                              fmt::format(R"({{"name":"Item{}","path":"{}","sections":[]}})", item(i), file(i)));
      case FileContext: return s.server->call(id, "get_file_context", fmt::format(R"({{"path":"{}"}})", file(i)));
      case Inspect: return s.server->call(id, "inspect_match", fmt::format(R"({{"path":"{}","line":5}})", file(i)));
      case Validate: return s.server->call(id, "validate_file_syntax", fmt::format(R"({{"path":"{}"}})", file(i)));
      case Resource:
        return fmt::format(
            R"({{"jsonrpc":"2.0","id":{},"method":"resources/read","params":{{"uri":"tessarin://symbol/context?name=Item{}&file={}"}}}})",
            id, item(i), file(i));
    }
    return "{}";
  };
  Figures f;
  for (auto _ : state) f = drive_requests(*s.server, s.next_id, 1, request);
  state.counters["p50_us"] = f.p50_us;
  state.counters["p99_us"] = f.p99_us;
  state.counters["calls_per_s"] = f.calls_per_s;
  std::vector<std::vector<std::string>> runs;
  for (std::size_t i = 0; i < 50; ++i) {
    if (scenario == DefaultName) {
      runs.push_back({"rg", "-n", "-w", fmt::format("Item{}", item(i)), s.repo.root.string()});
    } else if (scenario == FileContext) {
      runs.push_back({"ctags", "-x", (s.repo.root / file(i)).string()});
    }
  }
  if (!runs.empty()) state.counters[scenario == DefaultName ? "rg_median_us" : "ctags_median_us"] = median_tool_us(runs);
}

void ContextArgs(benchmark::internal::Benchmark* b) {
  for (long files : {1000L, 10000L})
    for (long sc = Bundle; sc <= Resource; ++sc) b->Args({files, sc});
}
// scenario: 0 bundle, 1 default with path, 2 default with file, 3 by name alone, 4 full trace, 5 get_file_context,
// 6 inspect_match, 7 validate_file_syntax, 8 symbol-context resource read (the tool call of 2 read as a resource)
BENCHMARK(BM_ContextTool)->Apply(ContextArgs)->ArgNames({"files", "scenario"})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
