// The shared daemon from outside, beside its comparisons in the same run:
// exec to first /health 200 (port file polled every 1 ms) against
// `rg --version`; GET /health on a kept-alive connection against a 1-byte
// loopback TCP echo round trip (p50 / p99 as counters); 64 connections of
// 1,000 requests each; SIGINT to exit while idle. The daemon is
// build/<tree>/tessarin beside the benchmark's folder, or TESSARIN_BINARY.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon_client.h"
#include "spawn.h"
#include "stdio_server.h"

namespace tessarin::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Only the start is timed. Wall-clock time is used because the work happens in the daemon process,
// which this process's own CPU time would not show.
void BM_DaemonExecToFirstHealth(benchmark::State& state) {
  for (auto _ : state) {
    Daemon d = start_daemon(true);
    // Shutdown stays out of the figure. The timer has to run again before the iteration ends,
    // because the library pauses it itself when the loop finishes.
    state.PauseTiming();
    stop_daemon(d);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DaemonExecToFirstHealth)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_RgVersion(benchmark::State& state) {
  for (auto _ : state) run_to_end({"rg", "--version"});
}
BENCHMARK(BM_RgVersion)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// Sorts the caller's samples in place and picks by integer index: 20,000 samples give index 10,000
// for p50 and 19,800 for p99. With no samples, no counters are set.
void report_percentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_HealthKeptAlive(benchmark::State& state) {
  Daemon d = start_daemon(true);
  const int fd = connect_loopback(d.port);
  std::string buf;
  // The library's own time is a mean over the loop, so each round trip is kept here for the
  // percentiles.
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // SkipWithError marks the run as failed but does not return, so control still reaches the
    // close and stop_daemon below.
    if (health_round_trip(fd, buf) != 200) state.SkipWithError("health failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report_percentiles(state, us);
  ::close(fd);
  stop_daemon(d);
}
BENCHMARK(BM_HealthKeptAlive)->Unit(benchmark::kMicrosecond)->Iterations(20000)->UseRealTime();

// A 1-byte echo server on 127.0.0.1: the listening socket's port, its
// thread ended by closing the client side.
struct Echo {
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread thread;
  Echo() {
    // Listening starts before the thread does, so a client can connect at once, even if accept has
    // not been reached. The call also fills in port, which callers read after construction.
    listen_fd = listen_loopback(1, port);
    thread = std::thread([fd = listen_fd] {
      // Takes a single connection, so each Echo serves one client.
      const int c = ::accept(fd, nullptr, nullptr);
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // recv returns 0 once the client closes, which ends the loop and lets the thread finish.
      char b;
      while (::recv(c, &b, 1, 0) == 1) ::send(c, &b, 1, MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~Echo() {
    // Blocks until the echo loop ends, so the client must have connected and closed its descriptor
    // before the Echo goes out of scope.
    thread.join();
    ::close(listen_fd);
  }
};

void BM_LoopbackEchoOneByte(benchmark::State& state) {
  Echo echo;
  const int fd = connect_loopback(echo.port);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    char b = 'x';
    ::send(fd, &b, 1, MSG_NOSIGNAL);
    if (::recv(fd, &b, 1, 0) != 1) state.SkipWithError("echo failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report_percentiles(state, us);
  ::close(fd);
}
BENCHMARK(BM_LoopbackEchoOneByte)->Unit(benchmark::kMicrosecond)->Iterations(20000)->UseRealTime();

// The kept-alive /health and the echo round trip taken in turn, so that
// both see the same load; ratios of their p50 and p99.
void BM_HealthBesideEcho(benchmark::State& state) {
  Daemon d = start_daemon(true);
  const int hfd = connect_loopback(d.port);
  std::vector<double> health_us, echo_us;
  {
    // The inner scope joins the echo thread before the daemon is stopped; efd is closed inside it,
    // as that join requires.
    Echo echo;
    const int efd = connect_loopback(echo.port);
    std::string buf;
    for (auto _ : state) {
      // Each half has its own clock reading. The benchmark's reported time covers both together,
      // so only the counters tell them apart.
      auto t0 = Clock::now();
      if (health_round_trip(hfd, buf) != 200) state.SkipWithError("health failed");
      health_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      t0 = Clock::now();
      char b = 'x';
      ::send(efd, &b, 1, MSG_NOSIGNAL);
      if (::recv(efd, &b, 1, 0) != 1) state.SkipWithError("echo failed");
      echo_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(efd);
  }
  ::close(hfd);
  stop_daemon(d);
  std::sort(health_us.begin(), health_us.end());
  std::sort(echo_us.begin(), echo_us.end());
  // Both vectors gain one sample per iteration, so this check covers echo_us too. It comes after
  // stop_daemon, so an early return leaves no daemon running.
  if (health_us.empty()) return;
  auto at = [](const std::vector<double>& v, std::size_t per100) { return v[std::min(v.size() - 1, v.size() * per100 / 100)]; };
  state.counters["health_p50_us"] = at(health_us, 50);
  state.counters["health_p99_us"] = at(health_us, 99);
  state.counters["echo_p50_us"] = at(echo_us, 50);
  state.counters["echo_p99_us"] = at(echo_us, 99);
  // A ratio of percentiles, not a percentile of per-pair ratios; above 1 means /health is slower
  // than the echo.
  state.counters["p50_ratio"] = at(health_us, 50) / at(echo_us, 50);
  state.counters["p99_ratio"] = at(health_us, 99) / at(echo_us, 99);
}
BENCHMARK(BM_HealthBesideEcho)->Unit(benchmark::kMicrosecond)->Iterations(20000)->UseRealTime();

// Exec to the first /health 200 and `rg --version` taken in turn.
void BM_ExecBesideRg(benchmark::State& state) {
  std::vector<double> daemon_ms, rg_ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Daemon d = start_daemon(true);
    daemon_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Falls between the two samples, so shutdown counts towards neither, though it is part of the
    // benchmark's reported time.
    stop_daemon(d);
    t0 = Clock::now();
    run_to_end({"rg", "--version"});
    rg_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(daemon_ms.begin(), daemon_ms.end());
  std::sort(rg_ms.begin(), rg_ms.end());
  if (daemon_ms.empty()) return;
  // With 30 iterations this is index 15 of the sorted samples.
  state.counters["daemon_p50_ms"] = daemon_ms[daemon_ms.size() / 2];
  state.counters["rg_p50_ms"] = rg_ms[rg_ms.size() / 2];
  state.counters["ratio"] = daemon_ms[daemon_ms.size() / 2] / rg_ms[rg_ms.size() / 2];
}
BENCHMARK(BM_ExecBesideRg)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

void BM_Health64ConnectionsX1000(benchmark::State& state) {
  Daemon d = start_daemon(true);
  // Shared by the 64 client threads and summed over all iterations.
  std::atomic<long> errors{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i) {
      // Capturing by reference holds because every thread is joined within the same iteration.
      // Thread creation and connecting are part of the timed region.
      clients.emplace_back([&] {
        const int fd = connect_loopback(d.port);
        std::string buf;
        // A failed connection counts as 1,000 errors, one per request it could not send, instead
        // of ending early with a single one.
        for (int k = 0; k < 1000; ++k)
          if (fd < 0 || health_round_trip(fd, buf) != 200) ++errors;
        if (fd >= 0) ::close(fd);
      });
    }
    for (auto& t : clients) t.join();
  }
  state.counters["errors"] = static_cast<double>(errors.load());
  // Counts requests attempted, failed ones included: 3 iterations make 192,000, divided by the
  // elapsed wall time.
  state.counters["requests_per_s"] =
      benchmark::Counter(64.0 * 1000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  stop_daemon(d);
}
BENCHMARK(BM_Health64ConnectionsX1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SigintToExitIdle(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Timing resumes only once start_daemon has returned, leaving just the signal and the exit to
    // measure.
    Daemon d = start_daemon(true);
    state.ResumeTiming();
    ::kill(d.pid, SIGINT);
    // waitpid both marks the end of the exit and reaps the child, so the home folder is removed
    // here by hand instead of calling stop_daemon.
    int status = 0;
    ::waitpid(d.pid, &status, 0);
    state.PauseTiming();
    // A daemon killed by the signal itself fails WIFEXITED; it has to handle SIGINT and exit with
    // 0 to pass.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("exit status not 0");
    std::error_code ec;
    fs::remove_all(d.home, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SigintToExitIdle)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
}  // namespace tessarin::bench
