// The stdio transport reading one long request line through a pipe: the
// handshake, then a ping whose params carry `size` MB (10^6 bytes) of
// padding, then the end of input. Lines over 64 MiB take the "message too
// large" path. Reports the time to serve it and the peak RSS of the process
// (run one size per process for a clean peak).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "mcp/mcp_server.h"
#include "mcp/stdio_server.h"
#include "runtime/runtime.h"

namespace {

namespace mcp = tessarin::mcp;
namespace analytics = tessarin::analytics;

void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void BM_LongLine(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * 1000000;
  std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  input.append(size, 'x');
  input += "\"}}\n";
  tessarin::runtime::Runtime rt(4);
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    std::thread feeder([&] {
      write_all(in[1], input);
      ::close(in[1]);
    });
    std::thread drain([&] {
      char buf[65536];
      answer_bytes = 0;
      for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer_bytes += static_cast<std::size_t>(n);
    });
    mcp::serve_stdio(rt, mcp::new_mcp_server("bench", nullptr, std::nullopt, analytics::new_token_stats()), in[0],
                     out[1]);
    ::close(out[1]);
    feeder.join();
    drain.join();
    ::close(in[0]);
    ::close(out[0]);
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_LongLine)->Arg(16)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
