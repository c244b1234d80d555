// The hook's cost per run, end to end as the client pays it: the built
// binary spawned with its stdin prepared, beside the programs it is measured
// against (cat of the same input, curl of the same URL) in the same run.
// The read goes to the sidecar of a real local session serving a generated
// 1,000-file project; the silent peers are scripted loopback servers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "../tests/cli/fake_http_server.h"
#include "loopback_get.h"
#include "project_gen.h"
#include "spawn.h"
#include "stdio_server.h"

namespace fs = std::filesystem;
using tessarin::bench::run_to_end;
using tessarin::bench::SpawnIo;

namespace {

// The directories, inputs and running session that the hook benchmarks share. Members are
// initialised in declaration order, so root has to stay first: the other paths are built from it.
struct HookScene {
  fs::path root = fs::temp_directory_path() / ("hook-bench-" + std::to_string(::getpid()));
  fs::path proj = root / "proj";
  fs::path empty_proj = root / "empty";
  fs::path home = root / "home";
  fs::path input = root / "input.json";
  fs::path fail_input = root / "fail-input.json";
  fs::path edit_input = root / "edit.json";
  std::string binary = tessarin::bench::server_binary().string();
  std::string read_rel;
  // Stays 0 until the sidecar has answered a request; sidecar_ready() relies on that.
  std::uint16_t sidecar_port = 0;
  std::unique_ptr<tessarin::bench::Server> session;

  HookScene() {
    const auto project = tessarin::bench::generate_project(proj, 1000);
    tessarin::bench::run_to_end({"git", "-C", proj.string(), "init", "-q"}, {.quiet_stderr = true});
    // Takes the path in the middle of the generated list, stored relative to the project because
    // the outline URL needs it in that form.
    read_rel = project.paths[project.paths.size() / 2];
    fs::create_directories(empty_proj);
    fs::create_directories(home);
    // Writes the hook's JSON by plain concatenation, so the paths must not contain quotes or
    // backslashes. The absolute file path is made from cwd and the relative name.
    const auto read_input = [](const fs::path& at, const fs::path& cwd, const std::string& rel) {
      std::ofstream(at) << R"({"tool_name":"Read","tool_input":{"file_path":")" << (cwd / rel).string()
                        << R"("},"cwd":")" << cwd.string() << R"("})";
    };
    read_input(input, proj, read_rel);
    // The empty project has no such file; the input merely has to be well formed.
    read_input(fail_input, empty_proj, "src/lib.rs");
    std::ofstream(edit_input) << R"({"tool_name":"Edit"})";
    ::setenv("TESSARIN_HOME", home.c_str(), 1);
    ::unsetenv("TESSARIN_HOOK_VERBOSE");
    ::unsetenv("TESSARIN_DAEMON_AUTH_TOKEN");
    // The session writes its port file once the sidecar listens; it is
    // ready once the outline of the read's file answers.
    session = std::make_unique<tessarin::bench::Server>(tessarin::bench::ServerStart{proj});
    // Bounds the wait at two minutes. When it runs out the constructor still finishes, with
    // sidecar_port at 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(proj / ".tessarin" / "sidecar.linux.port");
      unsigned port = 0;
      // Extraction fails while the file is missing or empty, and the loop tries again. The range
      // check comes before the narrowing to 16 bits, which would otherwise turn 65,537 into port
      // 1.
      if (in >> port && port > 0 && port < 65536) {
        tessarin::bench::LoopbackGet c(static_cast<std::uint16_t>(port));
        // An open port is not enough: the port is accepted once the very outline that the
        // benchmarks request returns 200.
        if (c.get("/outline?path=" + read_rel) == 200) {
          sidecar_port = static_cast<std::uint16_t>(port);
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~HookScene() {
    // The session goes before its directory is deleted, so the server object does not outlive the
    // files it works on.
    session.reset();
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    fs::remove_all(root, ec);
  }
};

// Each run timed alone; p50 and p99 of the runs as counters (ms).
template <typename Run>
void timed(benchmark::State& state, Run run) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    // Takes seconds and has an effect only with UseManualTime, which is why all registrations
    // below carry it.
    state.SetIterationTime(d.count());
    ms.push_back(d.count() * 1000);
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  // For 200 runs this is index 198, the second slowest; for 5 runs it is index 4, the slowest.
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// Built on first use and destroyed at process exit, so a run filtered to BM_RgVersion starts no
// session.
HookScene& scene() {
  static HookScene s;
  return s;
}

// Marks the benchmark as failed instead of timing a hook that has no sidecar to talk to. The
// caller must return on false.
bool sidecar_ready(benchmark::State& state, const HookScene& s) {
  if (s.sidecar_port != 0) return true;
  state.SkipWithError("the session's sidecar did not answer");
  return false;
}

void BM_HookReadLiveSidecar(benchmark::State& state) {
  auto& s = scene();
  if (!sidecar_ready(state, s)) return;
  timed(state, [&] { run_to_end({s.binary, "hook", "read"}, SpawnIo{s.input.c_str(), true, s.proj.c_str()}); });
}
void BM_CurlSameUrl(benchmark::State& state) {
  auto& s = scene();
  if (!sidecar_ready(state, s)) return;
  // The same path and port that the readiness check used, so the answer is known to be 200 at
  // start-up.
  const std::string url = "http://127.0.0.1:" + std::to_string(s.sidecar_port) + "/outline?path=" + s.read_rel;
  timed(state, [&] { run_to_end({"curl", "-s", url}, SpawnIo{nullptr, true, nullptr}); });
}
void BM_RgVersion(benchmark::State& state) {
  // Needs neither input nor session, which makes it a measure of starting and ending a small
  // program.
  timed(state, [&] { run_to_end({"rg", "--version"}, SpawnIo{nullptr, true, nullptr}); });
}
void BM_HookFailOpenNoPortFile(benchmark::State& state) {
  auto& s = scene();
  // There is no readiness check because this case does not use the sidecar: nothing here creates a
  // port file in the empty project.
  timed(state, [&] { run_to_end({s.binary, "hook"}, SpawnIo{s.fail_input.c_str(), true, s.empty_proj.c_str()}); });
}
void BM_PreToolWithPortFile(benchmark::State& state) {
  auto& s = scene();
  if (!sidecar_ready(state, s)) return;
  // The input carries a tool name and no file path, unlike the read inputs.
  timed(state, [&] { run_to_end({s.binary, "hook", "pre-tool"}, SpawnIo{s.edit_input.c_str(), true, s.proj.c_str()}); });
}
void BM_CatSameInput(benchmark::State& state) {
  auto& s = scene();
  timed(state, [&] { run_to_end({"cat", s.input.string()}, SpawnIo{nullptr, true, nullptr}); });
}
void BM_HookSilentPeers(benchmark::State& state) {
  auto& s = scene();
  // Accepts requests and sends no answer. It must outlive the timed loop, as both port files below
  // name its port.
  tessarin::testkit::FakeHttpServer silent([](const std::string&) { return tessarin::testkit::reply_silent(); });
  const fs::path proj = s.root / "silent";
  fs::create_directories(proj / ".tessarin");
  std::ofstream(proj / ".tessarin" / "sidecar.linux.port") << silent.port();
  // This file lies in the home directory that the other hook runs share through TESSARIN_HOME.
  std::ofstream(s.home / "daemon.linux.port") << silent.port();
  timed(state, [&] { run_to_end({s.binary, "hook", "read"}, SpawnIo{s.input.c_str(), true, proj.c_str()}); });
  // Left in place, it would send later hook runs to a port whose server is gone once this function
  // returns.
  fs::remove(s.home / "daemon.linux.port");
}

}  // namespace

BENCHMARK(BM_HookReadLiveSidecar)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);
BENCHMARK(BM_CurlSameUrl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);
BENCHMARK(BM_RgVersion)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);
BENCHMARK(BM_HookFailOpenNoPortFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);
BENCHMARK(BM_PreToolWithPortFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);
BENCHMARK(BM_CatSameInput)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);
// Five runs rather than 200, since a run here can include waiting for a reply that does not come.
BENCHMARK(BM_HookSilentPeers)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
