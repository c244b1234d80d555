// A second start against the first, seen from outside: the built server
// (TESSARIN_BINARY or the one beside) is spawned in a tree and timed from
// the spawn to its first answer that is not a loading one, once without a
// snapshot (the cold load; its end writes the snapshot) and once restoring
// that snapshot, in interleaved rounds (TESSARIN_BENCH_START_ROUNDS, 5),
// medians reported. Beside each time: the process's page faults and its CPU
// up to that answer, read from /proc at the answer. And the first answer
// in default mode (the session starts the daemon, which restores the
// snapshot) beside a local restore.
// Trees: the named ones (TESSARIN_BENCH_START_TREES, paths joined by ':',
// e.g. a copy of a real repository) or a generated 10,000-file tree. Each
// tree's .tessarin is removed before every cold round and at the end.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "load_tree.h"
#include "stdio_server.h"

namespace fs = std::filesystem;
namespace bench = tessarin::bench;

namespace {

struct Start {
  double seconds = -1;
  double initialize_seconds = -1;  // to the answer of initialize
  double cpu_seconds = 0;
  std::uint64_t minor_faults = 0;
};

// Fields 10 (minflt), 14 and 15 (utime, stime) of /proc/<pid>/stat.
void read_stat(pid_t pid, Start& s) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; rest >> x;) f.push_back(x);
  // After the name, fields count from 3 (state).
  if (f.size() < 13) return;
  s.minor_faults = std::stoull(f[10 - 3]);
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  s.cpu_seconds = static_cast<double>(std::stoull(f[14 - 3]) + std::stoull(f[15 - 3])) / tick;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Spawn to the first answer of search_symbols that is not "Index is …".
// `daemon`: in default mode, the session starting the shared daemon (in the
// session's throw-away home), which is ended by its pid afterwards.
Start first_answer(const fs::path& root, bool daemon = false) {
  Start s;
  bench::ServerStart start{root};
  if (daemon) start.env.push_back({"TESSARIN_NO_DAEMON", "0"});
  const auto t0 = std::chrono::steady_clock::now();
  bench::Server server(start);
  if (!server.ok()) return s;
  s.initialize_seconds = since(t0);
  struct EndDaemon {
    fs::path pid_file;
    ~EndDaemon() {
      if (pid_file.empty()) return;
      std::ifstream in(pid_file);
      long pid = 0;
      if (in >> pid && pid > 1) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        for (int i = 0; i < 500 && ::kill(static_cast<pid_t>(pid), 0) == 0; ++i) ::usleep(10000);
      }
    }
  } end_daemon{daemon ? fs::path(root.string() + "-home") / "daemon.linux.pid" : fs::path()};
  for (std::uint64_t id = 1; id < 100000; ++id) {
    const std::string line = bench::call_and_wait(server, id, "search_symbols", R"({"query":"get"})");
    if (line.empty()) return s;
    if (line.find(R"("text":"Index is )") == std::string::npos) break;
    ::usleep(2000);
  }
  s.seconds = since(t0);
  read_stat(server.pid(), s);
  return s;
}

std::vector<fs::path> trees() {
  std::vector<fs::path> out;
  if (const char* named = std::getenv("TESSARIN_BENCH_START_TREES"); named != nullptr && *named != 0) {
    std::string all(named);
    for (std::size_t at = 0; at <= all.size();) {
      const std::size_t end = std::min(all.find(':', at), all.size());
      if (end > at) out.emplace_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  const fs::path gen = bench::generated_load_tree(10000);
  if (!fs::exists(gen / ".git")) fs::create_directories(gen / ".git");
  out.push_back(gen);
  return out;
}

int start_rounds() {
  const char* r = std::getenv("TESSARIN_BENCH_START_ROUNDS");
  return r != nullptr ? std::max(1, std::atoi(r)) : 5;
}

// The median of one figure of the runs.
template <typename F>
double median_by(std::vector<Start> v, F field) {
  std::vector<double> x;
  for (const Start& s : v) x.push_back(field(s));
  std::sort(x.begin(), x.end());
  return x.empty() ? 0 : x[x.size() / 2];
}

void BM_ColdBesideRestore(benchmark::State& state, fs::path root) {
  const int rounds = start_rounds();
  std::vector<Start> cold, restore;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      fs::remove_all(root / ".tessarin");
      cold.push_back(first_answer(root));
      restore.push_back(first_answer(root));
    }
    state.SetIterationTime(median_by(restore, [](const Start& s) { return s.seconds; }));
  }
  fs::remove_all(root / ".tessarin");
  const double c = median_by(cold, [](const Start& s) { return s.seconds; });
  const double r = median_by(restore, [](const Start& s) { return s.seconds; });
  state.counters["cold_ms"] = c * 1000;
  state.counters["restore_ms"] = r * 1000;
  state.counters["cold_over_restore"] = r > 0 ? c / r : 0;
  state.counters["cold_cpu_s"] = median_by(cold, [](const Start& s) { return s.cpu_seconds; });
  state.counters["restore_cpu_s"] = median_by(restore, [](const Start& s) { return s.cpu_seconds; });
  state.counters["cold_minflt"] = median_by(cold, [](const Start& s) { return static_cast<double>(s.minor_faults); });
  state.counters["restore_minflt"] =
      median_by(restore, [](const Start& s) { return static_cast<double>(s.minor_faults); });
}

// Default mode (a daemon started by the session, restoring the snapshot a
// local session wrote) beside a local restore, interleaved.
void BM_DefaultModeBesideLocalRestore(benchmark::State& state, fs::path root) {
  const int rounds = start_rounds();
  std::vector<Start> local, daemon;
  for (auto _ : state) {
    fs::remove_all(root / ".tessarin");
    (void)first_answer(root);  // the cold load writes the snapshot
    for (int i = 0; i < rounds; ++i) {
      local.push_back(first_answer(root));
      daemon.push_back(first_answer(root, true));
    }
    state.SetIterationTime(median_by(daemon, [](const Start& s) { return s.seconds; }));
  }
  fs::remove_all(root / ".tessarin");
  const double l = median_by(local, [](const Start& s) { return s.seconds; });
  const double d = median_by(daemon, [](const Start& s) { return s.seconds; });
  state.counters["local_restore_ms"] = l * 1000;
  state.counters["default_mode_ms"] = d * 1000;
  state.counters["default_over_local"] = l > 0 ? d / l : 0;
  state.counters["local_initialize_ms"] = 1000 * median_by(local, [](const Start& s) { return s.initialize_seconds; });
  state.counters["default_initialize_ms"] =
      1000 * median_by(daemon, [](const Start& s) { return s.initialize_seconds; });
}

const bool registered = [] {
  for (const fs::path& root : trees()) {
    const std::string name = root.filename().string();
    benchmark::RegisterBenchmark(("first_answer/" + name).c_str(), BM_ColdBesideRestore, root)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark(("default_mode_first_answer/" + name).c_str(), BM_DefaultModeBesideLocalRestore, root)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  return true;
}();

}  // namespace
