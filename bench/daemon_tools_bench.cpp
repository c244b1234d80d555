// Tool calls in the daemon, each beside its comparison in the same run:
// admission + release of the Governor against awaiting the same work
// directly (Light and Heavy, uncontended); 64 Light requests at once (FIFO
// and the p99 wait against the work time); search_symbols and get_symbol
// through the daemon's tool route against the same calls in a local stdio
// session (p50); 20 concurrent search_symbols against one alone, with the
// daemon's CPU and context switches per call and the floor they put under
// the crowd, and the same crowd against the least server this machine can
// run (bench/floor_server.h), bare and with the route's pool hand-offs. The
// project is TESSARIN_BENCH_ROOT, or this checkout.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "daemon_client.h"
#include "project_gen.h"
#include "runtime/runtime.h"
#include "sidecar/governor.h"
#include "floor_server.h"
#include "stdio_server.h"

namespace tessarin::bench {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using sidecar::Admission;
using sidecar::Governor;

constexpr const char* kToken = "daemon-tools-bench-token";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

fs::path bench_root() {
  if (const char* r = std::getenv("TESSARIN_BENCH_ROOT"); r != nullptr && *r != 0) return r;
  return fs::canonical(server_binary()).parent_path().parent_path().parent_path();
}

// The work both sides await: a few microseconds on the runtime.
asio::awaitable<int> small_work() { co_return 1; }
asio::awaitable<int> held_work(Admission) { co_return co_await small_work(); }

asio::awaitable<double> admitted_loop(Governor g, std::string name, int n) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto work = [](Admission a) { return held_work(std::move(a)); };
    auto r = co_await g.run_tool(name, std::move(work));
    benchmark::DoNotOptimize(r);
  }
  co_return micros(Clock::now() - start) / n;
}

asio::awaitable<double> direct_loop(int n) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(co_await small_work());
  co_return micros(Clock::now() - start) / n;
}

void BM_AdmitReleaseOverDirect(benchmark::State& state) {
  const std::string name = state.range(0) == 0 ? "get_symbol" : "batch_edit";
  runtime::Runtime rt(2);
  Governor gov;
  double admitted = 0, direct = 0;
  for (auto _ : state) {
    admitted = rt.block_on(admitted_loop(gov, name, 2000));
    direct = rt.block_on(direct_loop(2000));
  }
  state.counters["admitted_us"] = admitted;
  state.counters["direct_us"] = direct;
  state.counters["overhead_us"] = admitted - direct;
  state.SetLabel(name);
}
BENCHMARK(BM_AdmitReleaseOverDirect)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

// What a request of the crowd notes when it is admitted.
struct Arrival {
  int index;
  Clock::time_point start;
  std::mutex* mu;
  std::vector<int>* order;
  std::vector<double>* waits;
};

asio::awaitable<int> note_and_work(Admission, Arrival a, std::chrono::milliseconds t) {
  {
    std::lock_guard lock(*a.mu);
    a.order->push_back(a.index);
    a.waits->push_back(micros(Clock::now() - a.start));
  }
  co_await runtime::sleep_for(t);
  co_return 0;
}

asio::awaitable<void> light_call(Governor g, Arrival a, std::chrono::milliseconds t) {
  auto work = [a, t](Admission held) { return note_and_work(std::move(held), a, t); };
  auto r = co_await g.run_tool("search_text", std::move(work));
  benchmark::DoNotOptimize(r);
}

// 64 Light requests at once on one worker (arrival order = spawn order); each
// works 1 ms once admitted.
void BM_SixtyFourLightAtOnce(benchmark::State& state) {
  const auto work_time = std::chrono::milliseconds(1);
  double p99 = 0, worst = 0;
  bool fifo = true;
  for (auto _ : state) {
    runtime::Runtime rt(1);
    Governor gov;
    std::mutex mu;
    std::vector<int> order;
    std::vector<double> waits;
    std::vector<std::future<void>> done;
    const auto start = Clock::now();
    for (int i = 0; i < 64; ++i) {
      done.push_back(asio::co_spawn(rt.executor(), light_call(gov, Arrival{i, start, &mu, &order, &waits}, work_time),
                                    asio::use_future));
    }
    for (auto& f : done) f.get();
    for (int i = 0; i < 64; ++i) fifo = fifo && order[i] == i;
    p99 = percentile(waits, 0.99);
    worst = *std::max_element(waits.begin(), waits.end());
    rt.stop();
  }
  state.counters["p99_wait_us"] = p99;
  state.counters["max_wait_us"] = worst;
  state.counters["target_us"] = 4 * 1000.0 + 1000.0;
  state.counters["fifo"] = fifo ? 1 : 0;
}
BENCHMARK(BM_SixtyFourLightAtOnce)->Iterations(5)->Unit(benchmark::kMillisecond);

// On-CPU time of a process's threads so far (schedstat) and their context
// switches (each a sleep or a preemption), the serving loops' and the
// blocking pool's apart (the floor server's by their names); a thread that
// ended is missing.
struct ThreadCpu {
  double serve_us = 0, pool_us = 0, other_us = 0;
  double serve_switches = 0, pool_switches = 0;
  double total() const { return serve_us + pool_us + other_us; }
  ThreadCpu operator-(const ThreadCpu& o) const {
    return {serve_us - o.serve_us, pool_us - o.pool_us, other_us - o.other_us,
            serve_switches - o.serve_switches, pool_switches - o.pool_switches};
  }
  ThreadCpu operator+(const ThreadCpu& o) const {
    return {serve_us + o.serve_us, pool_us + o.pool_us, other_us + o.other_us,
            serve_switches + o.serve_switches, pool_switches + o.pool_switches};
  }
};

// Voluntary plus involuntary context switches from a task's status file.
double context_switches(const fs::path& status) {
  std::ifstream in(status);
  std::string line;
  double n = 0;
  while (std::getline(in, line)) {
    if (line.find("ctxt_switches:") != std::string::npos) n += std::stod(line.substr(line.find(':') + 1));
  }
  return n;
}

ThreadCpu thread_cpu(pid_t pid) {
  ThreadCpu t;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream comm(e.path() / "comm"), sched(e.path() / "schedstat");
    std::string name;
    std::getline(comm, name);
    double ns = 0;
    sched >> ns;
    const bool serve = name.rfind("tessarin-serve", 0) == 0 || name.rfind("floor-serve", 0) == 0;
    const bool pool = name.rfind("tessarin-blocki", 0) == 0 || name.rfind("floor-pool", 0) == 0;
    double& into = serve ? t.serve_us : pool ? t.pool_us : t.other_us;
    into += ns / 1000;
    if (serve) t.serve_switches += context_switches(e.path() / "status");
    if (pool) t.pool_switches += context_switches(e.path() / "status");
  }
  return t;
}

std::string tool_post(const std::string& session, const std::string& tool, const std::string& body) {
  return fmt::format(
      "POST /v1/sessions/{}/tools/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      session, tool, kToken, body.size(), body);
}

struct Call {
  const char* tool;
  const char* args;
};
const Call kCalls[] = {
    {"search_symbols", R"({"query":"governor"})"},
    {"get_symbol", R"({"path":"src/sidecar/governor.cpp","name":"classify_tool"})"},
};

// The crowd's driver: `kAtOnce` threads, each on a kept-alive connection of
// its own opened up front, made once and reused; run() lets one request on
// every connection go together and notes each round trip.
class Crowd {
 public:
  static constexpr int kAtOnce = 20;

  explicit Crowd(std::uint16_t port) : start_(kAtOnce + 1), end_(kAtOnce + 1) {
    for (int t = 0; t < kAtOnce; ++t) conns_.push_back(connect_loopback(port));
    for (int t = 0; t < kAtOnce; ++t) threads_.emplace_back([this, t] { drive(conns_[t]); });
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  ~Crowd() {
    stopping_ = true;
    start_.arrive_and_wait();
    for (auto& t : threads_) t.join();
    for (int c : conns_) ::close(c);
  }

  void run(const std::string& request, std::vector<double>& into) {
    request_ = &request;
    into_ = &into;
    start_.arrive_and_wait();
    end_.arrive_and_wait();
    calls_ += kAtOnce;
  }
  int failed() const { return failed_.load(); }
  // The driver threads' CPU per round trip so far.
  double cpu_per_call_us() const { return calls_ == 0 ? 0 : cpu_us_.load() / static_cast<double>(calls_); }

 private:
  void drive(int conn) {
    std::string buf;
    for (;;) {
      start_.arrive_and_wait();
      if (stopping_) return;
      const double cpu0 = thread_cpu_us();
      const auto t0 = Clock::now();
      if (round_trip(conn, *request_, buf) != 200) ++failed_;
      const double us = micros(Clock::now() - t0);
      cpu_us_.fetch_add(thread_cpu_us() - cpu0);
      {
        std::lock_guard lock(mu_);
        into_->push_back(us);
      }
      end_.arrive_and_wait();
    }
  }
  static double thread_cpu_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
  }

  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::barrier<> start_, end_;
  std::atomic<bool> stopping_{false};
  const std::string* request_ = nullptr;
  std::vector<double>* into_ = nullptr;
  std::mutex mu_;
  std::atomic<int> failed_{0};
  std::atomic<double> cpu_us_{0};
  std::size_t calls_ = 0;
};

// Crowd rounds per kind (TESSARIN_BENCH_CROWD_ROUNDS, 10 by default).
int crowd_rounds() {
  if (const char* r = std::getenv("TESSARIN_BENCH_CROWD_ROUNDS"); r != nullptr && *r != 0) return std::atoi(r);
  return 10;
}

void BM_RouteAgainstLocal(benchmark::State& state) {
  const Call call = kCalls[state.range(0)];
  const fs::path root = bench_root();
  Daemon d = start_daemon(true, kToken);
  const std::string session = open_daemon_session(d.port, root, kToken);
  if (session.empty()) {
    state.SkipWithError("no session");
    stop_daemon(d);
    return;
  }
  const int fd = connect_loopback(d.port);
  std::string buf;
  // Ready once health says so (the open loads the whole project).
  for (;;) {
    round_trip(fd, tool_post(session, "health_compact", "{}"), buf);
    if (answer_body(buf).find("Status: Ready") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Server local(ServerStart{root});
  std::uint64_t id = 1;
  for (;;) {
    if (call_and_wait(local, id++, "health_compact", "{}").find("Status: Ready") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string request = tool_post(session, call.tool, call.args);
  const bool crowd = state.range(0) == 0;
  // The floor beside the daemon: the least server (four loops, a fixed
  // reply), bare and with the route's two pool hand-offs.
  std::optional<FloorServer> floor, hop_floor;
  int floor_fd = -1, hop_fd = -1;
  if (crowd) {
    floor.emplace(4, false);
    hop_floor.emplace(4, true);
    floor_fd = connect_loopback(floor->port());
    hop_fd = connect_loopback(hop_floor->port());
  }
  const std::string floor_get = "GET /floor HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<double> route, stdio, floor_single, hop_single;
  const ThreadCpu single_before = thread_cpu(d.pid);
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      auto t0 = Clock::now();
      if (round_trip(fd, request, buf) != 200) state.SkipWithError("route failed");
      route.push_back(micros(Clock::now() - t0));
      t0 = Clock::now();
      benchmark::DoNotOptimize(call_and_wait(local, id++, call.tool, call.args));
      stdio.push_back(micros(Clock::now() - t0));
      if (!crowd) continue;
      t0 = Clock::now();
      if (round_trip(floor_fd, floor_get, buf) != 200) state.SkipWithError("floor failed");
      floor_single.push_back(micros(Clock::now() - t0));
      t0 = Clock::now();
      if (round_trip(hop_fd, floor_get, buf) != 200) state.SkipWithError("floor failed");
      hop_single.push_back(micros(Clock::now() - t0));
    }
  }
  const ThreadCpu single_cpu = thread_cpu(d.pid) - single_before;
  // The work floor: the hop floor with as much CPU on its pool thread as
  // the route's single call takes over the bare hop floor's, so that one
  // call alone takes about as long as the route's. Its crowd over its own
  // single p50 is the least ratio any server needing that long per call
  // reaches here; the work runs in parallel on the pool, where the route
  // also spends part of it serially on the serving loop.
  std::optional<FloorServer> work_floor;
  std::vector<double> work_single;
  if (crowd) {
    const double extra = std::max(0.0, percentile(route, 0.5) - percentile(hop_single, 0.5));
    work_floor.emplace(4, true, std::chrono::microseconds(static_cast<long>(extra)));
    const int work_fd = connect_loopback(work_floor->port());
    for (int i = 0; i < 200; ++i) {
      const auto t0 = Clock::now();
      if (round_trip(work_fd, floor_get, buf) != 200) state.SkipWithError("floor failed");
      work_single.push_back(micros(Clock::now() - t0));
    }
    ::close(work_fd);
    state.counters["work_floor_work_us"] = extra;
  }
  // 20 at once against one alone: 20 kept-alive connections (as the single
  // calls and the daemon client use), opened before the round, their
  // requests let go together; 20 GET /health the same way (no Governor, no
  // tool) show what the machine and the HTTP layer add, and the floor
  // servers the same crowd against the least a server can do.
  std::vector<double> concurrent, health, floor_crowd, hop_crowd, work_crowd;
  const std::string health_get = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::optional<Crowd> daemon_crowd, floor_clients, hop_clients, work_clients;
  if (crowd) {
    daemon_crowd.emplace(d.port);
    floor_clients.emplace(floor->port());
    hop_clients.emplace(hop_floor->port());
    work_clients.emplace(work_floor->port());
  }
  ThreadCpu concurrent_cpu, health_cpu, floor_cpu, hop_cpu;
  for (int round = 0; round < crowd_rounds() && crowd; ++round) {
    const ThreadCpu before = thread_cpu(d.pid);
    daemon_crowd->run(request, concurrent);
    const ThreadCpu health_before = thread_cpu(d.pid);
    concurrent_cpu = concurrent_cpu + (health_before - before);
    daemon_crowd->run(health_get, health);
    health_cpu = health_cpu + (thread_cpu(d.pid) - health_before);
    const ThreadCpu floor_before = thread_cpu(::getpid());
    floor_clients->run(floor_get, floor_crowd);
    const ThreadCpu hop_before = thread_cpu(::getpid());
    hop_clients->run(floor_get, hop_crowd);
    const ThreadCpu hop_after = thread_cpu(::getpid());
    floor_cpu = floor_cpu + (hop_before - floor_before);
    hop_cpu = hop_cpu + (hop_after - hop_before);
    work_clients->run(floor_get, work_crowd);
  }
  const int failed = crowd ? daemon_crowd->failed() : 0;
  const int floor_failed = crowd ? floor_clients->failed() + hop_clients->failed() + work_clients->failed() : 0;
  const double client_cpu = crowd ? daemon_crowd->cpu_per_call_us() : 0;
  daemon_crowd.reset();
  floor_clients.reset();
  hop_clients.reset();
  work_clients.reset();
  work_floor.reset();
  if (floor_fd >= 0) ::close(floor_fd);
  if (hop_fd >= 0) ::close(hop_fd);
  floor.reset();
  hop_floor.reset();
  ::close(fd);
  local.close_input();
  stop_daemon(d);
  state.counters["route_p50_us"] = percentile(route, 0.5);
  state.counters["local_p50_us"] = percentile(stdio, 0.5);
  state.counters["route_minus_local_us"] = percentile(route, 0.5) - percentile(stdio, 0.5);
  // The daemon's own CPU per call (serving loops and pool apart).
  if (!route.empty()) state.counters["route_cpu_per_call_us"] = single_cpu.total() / static_cast<double>(route.size());
  if (!concurrent.empty()) {
    state.counters["concurrent20_p99_us"] = percentile(concurrent, 0.99);
    state.counters["concurrent20_p50_us"] = percentile(concurrent, 0.5);
    state.counters["concurrent20_failed"] = failed;
    state.counters["target_3x_single_p50_us"] = 3 * percentile(route, 0.5);
    state.counters["concurrent20_ratio"] = percentile(concurrent, 0.99) / percentile(route, 0.5);
    state.counters["concurrent20_health_p99_us"] = percentile(health, 0.99);
    // What the daemon spent per call of the crowd, and the floor that puts
    // under the p99: twenty calls' CPU spread over every core.
    const double calls = static_cast<double>(concurrent.size());
    state.counters["concurrent20_serve_cpu_per_call_us"] = concurrent_cpu.serve_us / calls;
    state.counters["concurrent20_pool_cpu_per_call_us"] = concurrent_cpu.pool_us / calls;
    state.counters["concurrent20_serve_switches_per_call"] = concurrent_cpu.serve_switches / calls;
    state.counters["concurrent20_pool_switches_per_call"] = concurrent_cpu.pool_switches / calls;
    // The HTTP layer alone: the serving loops' CPU per bare /health.
    state.counters["concurrent20_health_serve_cpu_per_call_us"] = health_cpu.serve_us / static_cast<double>(health.size());
    state.counters["concurrent20_cpu_floor_us"] =
        Crowd::kAtOnce * (concurrent_cpu.total() / calls) / std::max(1u, std::thread::hardware_concurrency());
    // The client's own CPU per round trip: what the crowd's driver adds.
    state.counters["crowd_client_cpu_per_call_us"] = client_cpu;
    // The floor: the least server's crowd p99 over its own single p50.
    state.counters["floor_single_p50_us"] = percentile(floor_single, 0.5);
    state.counters["floor_concurrent20_p99_us"] = percentile(floor_crowd, 0.99);
    state.counters["floor_ratio"] = percentile(floor_crowd, 0.99) / percentile(floor_single, 0.5);
    state.counters["hop_floor_single_p50_us"] = percentile(hop_single, 0.5);
    state.counters["hop_floor_concurrent20_p99_us"] = percentile(hop_crowd, 0.99);
    state.counters["hop_floor_ratio"] = percentile(hop_crowd, 0.99) / percentile(hop_single, 0.5);
    state.counters["floor_failed"] = floor_failed;
    state.counters["work_floor_single_p50_us"] = percentile(work_single, 0.5);
    state.counters["work_floor_concurrent20_p99_us"] = percentile(work_crowd, 0.99);
    state.counters["work_floor_ratio"] = percentile(work_crowd, 0.99) / percentile(work_single, 0.5);
    // The floor servers' own serving and pool CPU and switches per call.
    const double floor_calls = static_cast<double>(floor_crowd.size());
    state.counters["floor_serve_cpu_per_call_us"] = floor_cpu.serve_us / floor_calls;
    state.counters["floor_serve_switches_per_call"] = floor_cpu.serve_switches / floor_calls;
    state.counters["hop_floor_serve_cpu_per_call_us"] = hop_cpu.serve_us / floor_calls;
    state.counters["hop_floor_pool_cpu_per_call_us"] = hop_cpu.pool_us / floor_calls;
    state.counters["hop_floor_serve_switches_per_call"] = hop_cpu.serve_switches / floor_calls;
    state.counters["hop_floor_pool_switches_per_call"] = hop_cpu.pool_switches / floor_calls;
  }
  state.SetLabel(call.tool);
}
BENCHMARK(BM_RouteAgainstLocal)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// index_folder from a small project to a new 10,000-file one.
void BM_IndexFolderRouteAgainstLocal(benchmark::State& state) {
  const fs::path base = fs::temp_directory_path() / "tessarin-daemon-tools-bench";
  const fs::path small = base / "small";
  const fs::path large = base / "large";
  generate_project(small, 20, 1);
  generate_project(large, 10'000, 2);
  const std::string body = fmt::format(R"({{"path":"{}"}})", large.string());
  double route_best = 1e300, local_best = 1e300;
  std::string route_answer, local_answer;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      {
        Server local(ServerStart{small});
        std::uint64_t id = 1;
        while (call_and_wait(local, id++, "health_compact", "{}").find("Status: Ready") == std::string::npos)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto t0 = Clock::now();
        local_answer = call_and_wait(local, id++, "index_folder", body);
        local_best = std::min(local_best, micros(Clock::now() - t0) / 1000);
        local.close_input();
      }
      Daemon d = start_daemon(true, kToken);
      const std::string session = open_daemon_session(d.port, small, kToken);
      const int fd = connect_loopback(d.port);
      timeval tv{600, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string buf;
      for (;;) {
        round_trip(fd, tool_post(session, "health_compact", "{}"), buf);
        if (answer_body(buf).find("Status: Ready") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const auto t0 = Clock::now();
      if (round_trip(fd, tool_post(session, "index_folder", body), buf) != 200) state.SkipWithError("route failed");
      route_best = std::min(route_best, micros(Clock::now() - t0) / 1000);
      route_answer = answer_body(buf);
      ::close(fd);
      stop_daemon(d);
    }
  }
  state.counters["route_ms"] = route_best;
  state.counters["local_ms"] = local_best;
  state.counters["ratio"] = route_best / local_best;
  state.SetLabel(route_answer.substr(0, 40));
  std::error_code ec;
  fs::remove_all(base, ec);
}
BENCHMARK(BM_IndexFolderRouteAgainstLocal)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessarin::bench
