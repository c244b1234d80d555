// Daemon-backed sessions of the built binary against local ones
// (TESSARIN_NO_DAEMON=1), on the generated 10,000-file git project, each
// figure beside its comparison from the same run: forwarded search_symbols
// and 40-line get_file_content (p50); the resident set of four daemon-backed
// sessions plus their daemon against four local sessions, all Ready (and
// the proportional set, which counts the shared binary once, and the
// file-backed part of each side: the binary's pages a process touched); the
// first initialize answer with the daemon running and the project loaded;
// the first answer with no daemon running, beside the daemon's own start
// and load. Every daemon runs in a throw-away per-user folder and is ended
// by pid.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon_client.h"
#include "project_gen.h"
#include "spawn.h"
#include "stdio_server.h"

namespace tessarin::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFiles = 10000;
constexpr int kSamples = 200;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Project {
  fs::path root;
  std::string function;  // a function the tree defines
  std::string file;      // a file of at least 40 lines
};

const Project& project() {
  static const Project p = [] {
    Project out;
    out.root = fs::temp_directory_path() / "tessarin-daemon-client-bench";
    const GeneratedProject g = generate_project(out.root, kFiles, 1);
    out.function = g.function_names.at(g.function_names.size() / 2);
    out.file = g.paths.at(g.paths.size() / 2);
    if (!fs::exists(out.root / ".git")) {
      SpawnIo io{nullptr, true, out.root.c_str()};
      run_to_end({"git", "init", "-q"}, io);
      run_to_end({"git", "add", "."}, io);
      run_to_end({"git", "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "init"}, io);
    }
    return out;
  }();
  return p;
}

// A session of the project: local, or fronting the daemon of `home`.
ServerStart session_start(const fs::path* home) {
  ServerStart s{project().root};
  if (home != nullptr) s.env = {{"TESSARIN_NO_DAEMON", "0"}, {"TESSARIN_HOME", home->string()}};
  return s;
}

bool wait_ready(Server& s, std::uint64_t& id) {
  for (int i = 0; i < 12000; ++i) {
    if (call_and_wait(s, id++, "health_compact", "{}").find("Status: Ready") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The proportional set (Pss) of a process in KiB: shared pages (the
// binary's own text above all) split among the processes mapping them.
std::uint64_t pss_kib_of(pid_t pid) {
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string key;
  while (rollup >> key) {
    if (key == "Pss:") {
      std::uint64_t v = 0;
      rollup >> v;
      return v;
    }
  }
  return 0;
}

// A daemon a session started: found by the pid file of its home, ended by
// that pid (SIGINT, then SIGKILL after 10 s).
void end_recorded_daemon(const fs::path& home) {
  std::ifstream in(home / "daemon.linux.pid");
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return;
  ::kill(pid, SIGINT);
  for (int i = 0; i < 1000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

fs::path fresh_home() {
  char tmpl[] = "/tmp/tessarin-daemon-client-bench-home-XXXXXX";
  return ::mkdtemp(tmpl);
}

// The time from the spawn to the initialize answer.
double timed_start(std::unique_ptr<Server>& into, const ServerStart& start) {
  const auto t0 = Clock::now();
  into = std::make_unique<Server>(start);
  return millis(Clock::now() - t0);
}

struct Call {
  const char* label;
  std::string tool;
  std::string args;
};

void BM_ForwardedAgainstLocal(benchmark::State& state) {
  const Project& p = project();
  const Call call = state.range(0) == 0
                        ? Call{"search_symbols", "search_symbols", fmt::format(R"({{"query":"{}"}})", p.function)}
                        : Call{"get_file_content 40 lines", "get_file_content",
                               fmt::format(R"({{"path":"{}","start_line":1,"end_line":40}})", p.file)};
  Daemon d = start_daemon(true);
  std::uint64_t id = 1;
  auto backed = std::make_unique<Server>(session_start(&d.home));
  Server local(session_start(nullptr));
  if (!backed->ok() || !local.ok() || !wait_ready(*backed, id) || !wait_ready(local, id)) {
    state.SkipWithError("no session became ready");
    backed.reset();
    stop_daemon(d);
    return;
  }
  std::vector<double> forwarded, here;
  std::string a, b;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      auto t0 = Clock::now();
      a = call_and_wait(*backed, id++, call.tool, call.args);
      forwarded.push_back(millis(Clock::now() - t0) * 1000);
      t0 = Clock::now();
      b = call_and_wait(local, id++, call.tool, call.args);
      here.push_back(millis(Clock::now() - t0) * 1000);
    }
  }
  // The same text both ways, ids aside.
  const auto text = [](const std::string& line) { return line.substr(line.find("\"result\"")); };
  state.counters["same_answer"] = text(a) == text(b) ? 1 : 0;
  state.counters["forwarded_p50_us"] = median(forwarded);
  state.counters["local_p50_us"] = median(here);
  state.counters["target_us"] = median(here) + 500;
  state.SetLabel(call.label);
  local.close_input();
  backed.reset();
  stop_daemon(d);
}
BENCHMARK(BM_ForwardedAgainstLocal)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FourSessionsResidentSet(benchmark::State& state) {
  std::uint64_t backed_kib = 0, daemon_kib = 0, local_kib = 0, backed_pss = 0, local_pss = 0;
  std::uint64_t backed_file = 0, daemon_file = 0, local_file = 0;
  for (auto _ : state) {
    {
      Daemon d = start_daemon(true);
      std::vector<std::unique_ptr<Server>> sessions;
      std::uint64_t id = 1;
      for (int i = 0; i < 4; ++i) sessions.push_back(std::make_unique<Server>(session_start(&d.home)));
      for (auto& s : sessions)
        if (!s->ok() || !wait_ready(*s, id)) state.SkipWithError("a daemon-backed session never became ready");
      for (auto& s : sessions) {
        backed_kib += s->rss_kib();
        backed_pss += pss_kib_of(s->pid());
        backed_file += status_kib_of(s->pid(), "RssFile:");
      }
      daemon_kib = rss_kib_of(d.pid);
      daemon_file = status_kib_of(d.pid, "RssFile:");
      backed_pss += pss_kib_of(d.pid);
      sessions.clear();
      stop_daemon(d);
    }
    std::vector<std::unique_ptr<Server>> sessions;
    std::uint64_t id = 1;
    for (int i = 0; i < 4; ++i) sessions.push_back(std::make_unique<Server>(session_start(nullptr)));
    for (auto& s : sessions)
      if (!s->ok() || !wait_ready(*s, id)) state.SkipWithError("a local session never became ready");
    for (auto& s : sessions) {
      local_kib += s->rss_kib();
      local_pss += pss_kib_of(s->pid());
      local_file += status_kib_of(s->pid(), "RssFile:");
    }
  }
  const double backed_total = static_cast<double>(backed_kib + daemon_kib);
  state.counters["backed_sessions_mib"] = static_cast<double>(backed_kib) / 1024;
  state.counters["daemon_mib"] = static_cast<double>(daemon_kib) / 1024;
  state.counters["backed_total_mib"] = backed_total / 1024;
  state.counters["local_total_mib"] = static_cast<double>(local_kib) / 1024;
  state.counters["backed_sessions_file_mib"] = static_cast<double>(backed_file) / 1024;
  state.counters["daemon_file_mib"] = static_cast<double>(daemon_file) / 1024;
  state.counters["local_file_mib"] = static_cast<double>(local_file) / 1024;
  state.counters["ratio"] = backed_total / static_cast<double>(std::max<std::uint64_t>(local_kib, 1));
  state.counters["target_ratio"] = 0.35;
  state.counters["pss_ratio"] = static_cast<double>(backed_pss) / static_cast<double>(std::max<std::uint64_t>(local_pss, 1));
}
BENCHMARK(BM_FourSessionsResidentSet)->Iterations(1)->Unit(benchmark::kMillisecond);

// Five starts each way, the median kept; the project is loaded in the
// daemon by a first session that stays open.
void BM_FirstInitializeDaemonRunning(benchmark::State& state) {
  std::vector<double> backed, local;
  for (auto _ : state) {
    Daemon d = start_daemon(true);
    std::uint64_t id = 1;
    Server holder(session_start(&d.home));
    if (!holder.ok() || !wait_ready(holder, id)) state.SkipWithError("the daemon never loaded the project");
    for (int i = 0; i < 5; ++i) {
      std::unique_ptr<Server> s;
      backed.push_back(timed_start(s, session_start(&d.home)));
      s.reset();
      local.push_back(timed_start(s, session_start(nullptr)));
    }
    holder.close_input();
    stop_daemon(d);
  }
  state.counters["backed_ms"] = median(backed);
  state.counters["local_ms"] = median(local);
  state.counters["target_ms"] = median(local) + 5;
}
BENCHMARK(BM_FirstInitializeDaemonRunning)->Iterations(1)->Unit(benchmark::kMillisecond);

// A session that finds no daemon starts one and opens the project there;
// the daemon's own part (exec to /health, then the open's load) is timed on
// a daemon the bench starts itself.
void BM_FirstAnswerNoDaemon(benchmark::State& state) {
  std::vector<double> backed, local, daemon_start, daemon_open;
  const auto session_first_answer = [&] {
    const fs::path home = fresh_home();
    std::unique_ptr<Server> s;
    backed.push_back(timed_start(s, session_start(&home)));
    s.reset();
    end_recorded_daemon(home);
    std::error_code ec;
    fs::remove_all(home, ec);
  };
  const auto daemon_alone = [&] {
    auto t0 = Clock::now();
    Daemon d = start_daemon(true);
    daemon_start.push_back(millis(Clock::now() - t0));
    const std::string token = slurp(d.home / "daemon.linux.token");
    const int fd = connect_loopback(d.port);
    timeval tv{600, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    t0 = Clock::now();
    const int status = open_session_round_trip(fd, token, project().root, buf);
    daemon_open.push_back(millis(Clock::now() - t0));
    if (status != 200) state.SkipWithError("the bench's open failed");
    ::close(fd);
    stop_daemon(d);
  };
  for (auto _ : state) {
    // Alternated, so that neither side always finds the page cache as the
    // other left it.
    for (int i = 0; i < 4; ++i) {
      if (i % 2 == 0) {
        session_first_answer();
        daemon_alone();
      } else {
        daemon_alone();
        session_first_answer();
      }
      std::unique_ptr<Server> s;
      local.push_back(timed_start(s, session_start(nullptr)));
      s.reset();
    }
  }
  state.counters["backed_ms"] = median(backed);
  state.counters["local_ms"] = median(local);
  state.counters["daemon_start_ms"] = median(daemon_start);
  state.counters["daemon_open_load_ms"] = median(daemon_open);
  state.counters["target_ms"] = median(local) + 150 + median(daemon_start) + median(daemon_open);
  state.SetLabel(fmt::format("backed {:.0f} ms, the daemon's open {:.0f} ms", fmt::join(backed, "/"),
                             fmt::join(daemon_open, "/")));
}
BENCHMARK(BM_FirstAnswerNoDaemon)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessarin::bench
