// Throughput and latency of the MCP session for cheap requests (ping,
// tools/list) with 1 and 32 requests in flight, through the whole path:
// line parsing, task spawn, dispatch and answer encoding.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/mcp_server.h"
#include "mcp/stdio_server.h"
#include "runtime/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace mcp = tessarin::mcp;
namespace analytics = tessarin::analytics;

// Member order matters: the session takes the executor in its constructor and its callback uses
// the mutex, the condition variable and the times. Declared last, it is built after them and
// destroyed before them.
struct Fixture {
  tessarin::runtime::Runtime rt{4};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t answered = 0;
  std::vector<Clock::time_point> done;
  mcp::McpSession session;

  Fixture()
      : session(mcp::new_mcp_server("bench", nullptr, std::nullopt, analytics::new_token_stats()), rt.executor(),
                [this](std::string line) { on_answer(line); }) {
    // Sized before the first line is sent, because an answer may arrive on another thread at once.
    done.resize(1 << 20);
    session.handle_line(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    session.handle_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // Only initialize is answered, a notification is not. Waiting for that one answer keeps the
    // handshake out of the measurements.
    wait_for(1);
  }

  void on_answer(const std::string& line) {
    // The number starts 5 characters after the match, the length of the quoted key and its colon.
    auto at = line.find("\"id\":");
    std::size_t id = std::strtoull(line.c_str() + at + 5, nullptr, 10);
    // Taken before the lock, so waiting for other answers to be recorded does not count as
    // latency.
    auto now = Clock::now();
    std::lock_guard lock(mu);
    if (id < done.size()) done[id] = now;
    ++answered;
    cv.notify_all();
  }

  void wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    // The condition is checked before sleeping, so answers that arrived before this call are not
    // missed.
    cv.wait(lock, [&] { return answered >= n; });
  }
};

void run(benchmark::State& state, const char* method) {
  const std::size_t in_flight = static_cast<std::size_t>(state.range(0));
  Fixture f;
  std::vector<Clock::time_point> sent(f.done.size());
  std::vector<double> latencies_us;
  // Id 0 was used by the handshake.
  std::size_t next_id = 1;
  for (auto _ : state) {
    std::size_t base;
    {
      std::lock_guard lock(f.mu);
      // Read before sending. The previous batch has been answered in full, so base + in_flight is
      // reached exactly when this batch is done.
      base = f.answered;
    }
    for (std::size_t k = 0; k < in_flight; ++k) {
      // Ids wrap at 1,048,576 to stay inside the arrays, while next_id keeps growing: 1,048,577 is
      // sent as id 1. The loop that collects the latencies applies the same remainder.
      std::size_t id = next_id++ % f.done.size();
      std::string line = std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(id) + R"(,"method":")" + method + "\"}";
      // Stamped before handle_line, so parsing and task spawn are part of the latency.
      sent[id] = Clock::now();
      f.session.handle_line(line);
    }
    f.wait_for(base + in_flight);
    // The entries can be read without the lock: they were written under the mutex that wait_for
    // has just taken, and no request is in flight.
    for (std::size_t id = next_id - in_flight; id < next_id; ++id) {
      auto i = id % f.done.size();
      latencies_us.push_back(std::chrono::duration<double, std::micro>(f.done[i] - sent[i]).count());
    }
  }
  f.session.wait_idle();
  std::sort(latencies_us.begin(), latencies_us.end());
  auto pct = [&](double p) {
    if (latencies_us.empty()) return 0.0;
    return latencies_us[std::min(latencies_us.size() - 1, static_cast<std::size_t>(p * latencies_us.size()))];
  };
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in_flight));
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}

void BM_Ping(benchmark::State& state) { run(state, "ping"); }
void BM_ToolsList(benchmark::State& state) { run(state, "tools/list"); }

// Real time, because the answers are produced on the runtime's threads while this one sleeps.
BENCHMARK(BM_Ping)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_ToolsList)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace
