// index_folder through the built server over pipes, on two generated
// 10,000-file git projects A and B, in one run:
//   - the cold start in A to Ready, index_folder's answer for B, and
//     `ctags -R` over B beside them; the first search_symbols after each
//     and one more after the switch;
//   - search_symbols and ping sent every 10 ms while a switch rebuilds:
//     latency p50/p99 and whether every answer came from the old index;
//     on all cores and with the server held to 2 cores;
//   - a keyed replay (p50 of 200);
//   - RSS after the 2nd and the 10th of ten A<->B switches, and the peak.
//
// The server is build/<tree>/tessarin beside this benchmark's folder, or
// TESSARIN_BINARY.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "project_gen.h"
#include "spawn.h"
#include "stdio_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessarin::bench::server_binary;

constexpr std::size_t kFiles = 10000;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The server started in `cwd` (optionally held to `cpus` cores) with a
// reader thread that files each answer line by id with its arrival time.
class Proc {
 public:
  Proc(const fs::path& cwd, int cpus)
      : server_(tessarin::bench::ServerStart{
            .cwd = cwd, .env = {{"TESSARIN_INDEX_FOLDER_RESET", std::nullopt}}, .cpus = cpus, .keep_stderr = true}) {
    if (server_.ok()) reader_ = std::thread([this] { read_loop(); });
  }
  ~Proc() {
    server_.close_input();
    if (reader_.joinable()) reader_.join();
  }
  bool ok() const { return server_.ok(); }
  pid_t pid() const { return server_.pid(); }

  std::uint64_t send_call(const std::string& tool, const nlohmann::json& args) {
    const std::uint64_t id = next_id_++;
    send(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", args}}}}
             .dump());
    return id;
  }
  std::uint64_t send_ping() {
    const std::uint64_t id = next_id_++;
    send(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}.dump());
    return id;
  }
  // The answer line of `id` and when it arrived.
  std::pair<std::string, Clock::time_point> wait(std::uint64_t id) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answers_.count(id) != 0 || eof_; });
    auto it = answers_.find(id);
    if (it == answers_.end()) return {"", Clock::now()};
    return it->second;
  }
  std::string text(std::uint64_t id) {
    const std::string line = wait(id).first;
    auto msg = nlohmann::json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.contains("result") || !msg["result"].contains("content")) return line;
    return msg["result"]["content"][0]["text"].get<std::string>();
  }
  std::string call(const std::string& tool, const nlohmann::json& args) { return text(send_call(tool, args)); }
  long status_kib(const char* field) const {
    std::ifstream in(fmt::format("/proc/{}/status", pid()));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
  }

 private:
  void send(const std::string& line) {
    std::lock_guard lock(send_mu_);
    server_.send(line);
  }
  void read_loop() {
    for (;;) {
      std::string line = server_.read_line();
      const auto now = Clock::now();
      if (line.empty()) break;
      auto msg = nlohmann::json::parse(line, nullptr, false);
      if (msg.is_discarded() || !msg.contains("id") || !msg["id"].is_number()) continue;
      std::lock_guard lock(mu_);
      answers_[msg["id"].get<std::uint64_t>()] = {std::move(line), now};
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  tessarin::bench::Server server_;
  std::thread reader_;
  std::mutex send_mu_, mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::pair<std::string, Clock::time_point>> answers_;
  bool eof_ = false;
  std::atomic<std::uint64_t> next_id_{1};
};

struct Projects {
  fs::path a, b;
  std::string probe;  // a function both projects define
};

const Projects& projects() {
  static const Projects p = [] {
    Projects out;
    const fs::path base = fs::temp_directory_path() / "tessarin-index-folder-bench";
    out.a = base / "A";
    out.b = base / "B";
    auto ga = tessarin::bench::generate_project(out.a, kFiles, 1);
    tessarin::bench::generate_project(out.b, kFiles, 2);
    out.probe = ga.function_names.at(ga.function_names.size() / 2);
    for (const fs::path& root : {out.a, out.b}) {
      tessarin::bench::SpawnIo io{nullptr, true, root.c_str()};
      tessarin::bench::run_to_end({"git", "init", "-q"}, io);
      tessarin::bench::run_to_end({"git", "add", "."}, io);
      tessarin::bench::run_to_end({"git", "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "init"}, io);
    }
    return out;
  }();
  return p;
}

bool wait_ready(Proc& s) {
  for (int i = 0; i < 6000; ++i) {
    if (s.call("health", nlohmann::json::object()).rfind("Status: Ready", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Cold start in A to Ready, then index_folder B; ctags -R over B beside.
void BM_SwitchAnswer(benchmark::State& state) {
  const Projects& p = projects();
  for (auto _ : state) {
    for (const fs::path& root : {p.a, p.b}) fs::remove_all(root / ".tessarin");
    const auto spawned = Clock::now();
    Proc s(p.a, 0);
    if (!s.ok() || !wait_ready(s)) {
      state.SkipWithError("server did not become ready");
      return;
    }
    state.counters["cold_start_ready_ms"] = ms_since(spawned);
    // The first searches on a freshly built version, and one after them.
    auto search_ms = [&] {
      const auto at = Clock::now();
      s.call("search_symbols", {{"query", p.probe}});
      return ms_since(at);
    };
    state.counters["first_search_after_ready_ms"] = search_ms();
    const auto sent = Clock::now();
    const std::string answer = s.call("index_folder", {{"path", p.b.string()}});
    state.counters["index_folder_ms"] = ms_since(sent);
    if (answer.rfind("Indexed ", 0) != 0) state.SkipWithError(answer.c_str());
    state.counters["first_search_after_switch_ms"] = search_ms();
    state.counters["next_search_ms"] = search_ms();
    const double ctags_s = tessarin::bench::ctags_recursive_seconds(p.b);
    if (ctags_s < 0) state.SkipWithError("ctags failed");
    state.counters["ctags_R_ms"] = ctags_s * 1000;
  }
}
BENCHMARK(BM_SwitchAnswer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Probes every 10 ms while a switch from A to B rebuilds.
void BM_ServedDuringRebuild(benchmark::State& state) {
  const Projects& p = projects();
  const int cpus = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Proc s(p.a, cpus);
    if (!s.ok() || !wait_ready(s)) {
      state.SkipWithError("server did not become ready");
      return;
    }
    const std::uint64_t switching = s.send_call("index_folder", {{"path", p.b.string()}});
    std::vector<std::pair<std::uint64_t, Clock::time_point>> searches, pings;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      s.wait(switching);
      done = true;
    });
    while (!done.load()) {
      searches.emplace_back(s.send_call("search_symbols", {{"query", p.probe}}), Clock::now());
      pings.emplace_back(s.send_ping(), Clock::now());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    waiter.join();
    std::vector<double> search_ms, ping_ms;
    std::size_t refused = 0;  // "Index is loading..." and the like: the old index did not answer
    for (const auto& [id, at] : searches) {
      const auto when = s.wait(id).second;
      search_ms.push_back(std::chrono::duration<double, std::milli>(when - at).count());
      if (s.text(id).rfind("Index ", 0) == 0) ++refused;
    }
    for (const auto& [id, at] : pings) ping_ms.push_back(std::chrono::duration<double, std::milli>(s.wait(id).second - at).count());
    state.counters["probes"] = static_cast<double>(searches.size());
    state.counters["refused_answers"] = static_cast<double>(refused);
    state.counters["search_p50_ms"] = percentile(search_ms, 0.50);
    state.counters["search_p99_ms"] = percentile(search_ms, 0.99);
    state.counters["ping_p50_ms"] = percentile(ping_ms, 0.50);
    state.counters["ping_p99_ms"] = percentile(ping_ms, 0.99);
  }
}
BENCHMARK(BM_ServedDuringRebuild)->Arg(0)->Arg(2)->ArgName("cpus")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A keyed call replayed: the stored answer, no rebuild.
void BM_Replay(benchmark::State& state) {
  const Projects& p = projects();
  for (auto _ : state) {
    Proc s(p.a, 0);
    if (!s.ok() || !wait_ready(s)) {
      state.SkipWithError("server did not become ready");
      return;
    }
    const std::string key = fmt::format("bench-{}", ::getpid());
    const std::string first = s.call("index_folder", {{"path", p.a.string()}, {"idempotency_key", key}});
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
      const auto sent = Clock::now();
      const std::string again = s.call("index_folder", {{"path", p.a.string()}, {"idempotency_key", key}});
      ms.push_back(ms_since(sent));
      if (again != first) {
        state.SkipWithError("replay differs");
        return;
      }
    }
    state.counters["replay_p50_ms"] = percentile(ms, 0.50);
    state.counters["replay_p99_ms"] = percentile(ms, 0.99);
  }
}
BENCHMARK(BM_Replay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten switches A<->B: RSS after the 2nd and the 10th, and the peak.
void BM_SwitchMemory(benchmark::State& state) {
  const Projects& p = projects();
  for (auto _ : state) {
    Proc s(p.a, 0);
    if (!s.ok() || !wait_ready(s)) {
      state.SkipWithError("server did not become ready");
      return;
    }
    double second = 0, tenth = 0;
    for (int i = 1; i <= 10; ++i) {
      const std::string answer = s.call("index_folder", {{"path", (i % 2 == 1 ? p.b : p.a).string()}});
      if (answer.rfind("Indexed ", 0) != 0) {
        state.SkipWithError(answer.c_str());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the history computation settle
      const double rss = static_cast<double>(s.status_kib("VmRSS:")) / 1024.0;
      if (i == 2) second = rss;
      if (i == 10) tenth = rss;
    }
    state.counters["rss_2nd_mb"] = second;
    state.counters["rss_10th_mb"] = tenth;
    state.counters["rss_growth_pct"] = second > 0 ? (tenth - second) / second * 100.0 : 0;
    state.counters["peak_mb"] = static_cast<double>(s.status_kib("VmHWM:")) / 1024.0;
  }
}
BENCHMARK(BM_SwitchMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
