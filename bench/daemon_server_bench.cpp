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

void BM_DaemonExecToFirstHealth(benchmark::State& state) {
  for (auto _ : state) {
    Daemon d = start_daemon(true);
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
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (health_round_trip(fd, buf) != 200) state.SkipWithError("health failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report_percentiles(state, us);
  ::close(fd);
  stop_daemon(d);
}
BENCHMARK(BM_HealthKeptAlive)->Unit(benchmark::kMicrosecond)->Iterations(20000)->UseRealTime();

void BM_LoopbackEchoOneByte(benchmark::State& state) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread echo([lfd] {
    const int c = ::accept(lfd, nullptr, nullptr);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char b;
    while (::recv(c, &b, 1, 0) == 1) ::send(c, &b, 1, MSG_NOSIGNAL);
    ::close(c);
  });
  const int fd = connect_loopback(ntohs(a.sin_port));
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
  echo.join();
  ::close(lfd);
}
BENCHMARK(BM_LoopbackEchoOneByte)->Unit(benchmark::kMicrosecond)->Iterations(20000)->UseRealTime();

void BM_Health64ConnectionsX1000(benchmark::State& state) {
  Daemon d = start_daemon(true);
  std::atomic<long> errors{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i) {
      clients.emplace_back([&] {
        const int fd = connect_loopback(d.port);
        std::string buf;
        for (int k = 0; k < 1000; ++k)
          if (fd < 0 || health_round_trip(fd, buf) != 200) ++errors;
        if (fd >= 0) ::close(fd);
      });
    }
    for (auto& t : clients) t.join();
  }
  state.counters["errors"] = static_cast<double>(errors.load());
  state.counters["requests_per_s"] =
      benchmark::Counter(64.0 * 1000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  stop_daemon(d);
}
BENCHMARK(BM_Health64ConnectionsX1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SigintToExitIdle(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Daemon d = start_daemon(true);
    state.ResumeTiming();
    ::kill(d.pid, SIGINT);
    int status = 0;
    ::waitpid(d.pid, &status, 0);
    state.PauseTiming();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("exit status not 0");
    std::error_code ec;
    fs::remove_all(d.home, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SigintToExitIdle)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
}  // namespace tessarin::bench
