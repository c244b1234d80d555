// `tessarin init` through the built binary, each beside what it is measured
// against in the same run: copying the ten files it writes (plus sync),
// Python loading and dumping a 5 MB .claude.json, tomllib parsing a 1 MB
// config.toml, and the two `--version` runs a PATH-shadow diagnosis makes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/init/codex_toml.h"
#include "codex_config.h"
#include "install/path_shadow.h"
#include "parsing/config_extractors/toml_reader.h"
#include "served_project.h"
#include "spawn.h"
#include "stdio_server.h"

namespace tessarin::bench {
namespace {

struct Scratch {
  fs::path root;
  Scratch() {
    // Outside the temporary folder's tree would not matter here: the binary
    // lives in the build tree, never below TMPDIR.
    root = fs::temp_directory_path() / fmt::format("tessarin-init-bench-{}", ::getpid());
    fs::remove_all(root);
    fs::create_directories(root / "empty-bin");
  }
  ~Scratch() { fs::remove_all(root); }
  // A fresh home, config folder and project; the environment points at them.
  fs::path fresh(int i) {
    fs::path base = root / std::to_string(i);
    fs::remove_all(base);
    fs::create_directories(base / "home");
    fs::create_directories(base / "project");
    ::setenv("HOME", (base / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    ::setenv("TESSARIN_HOME", (base / "th").c_str(), 1);
    ::setenv("PATH", (root / "empty-bin").c_str(), 1);
    ::setenv("npm_config_registry", "http://127.0.0.1:9/", 1);
    return base;
  }
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

bool init(const fs::path& base, const char* client) {
  SpawnIo io;
  io.quiet_stderr = true;
  const std::string cwd = (base / "project").string();
  io.cwd = cwd.c_str();
  return run_to_end({server_binary().string(), "init", "--client", client}, io);
}

void BM_InitAllEmptyHome(benchmark::State& state) {
  Scratch s;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path base = s.fresh(i++);
    state.ResumeTiming();
    init(base, "all");
  }
}
BENCHMARK(BM_InitAllEmptyHome)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyTenFilesAndSync(benchmark::State& state) {
  Scratch s;
  fs::path made = s.fresh(-1);
  init(made, "all");
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(made)) {
    if (e.is_regular_file() && e.path().string().find("/.tessarin/") == std::string::npos) files.push_back(e.path());
  }
  state.counters["files"] = static_cast<double>(files.size());
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dest = s.root / fmt::format("copy{}", i++);
    fs::create_directories(dest);
    std::vector<std::string> args{"/bin/cp"};
    args.insert(args.end(), files.begin(), files.end());
    args.push_back(dest.string());
    state.ResumeTiming();
    run_to_end(args);
    run_to_end({"/bin/sync"});
  }
}
BENCHMARK(BM_CopyTenFilesAndSync)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string big_claude_json() {
  std::string out = "{\"projects\": {";
  for (int i = 0; out.size() < 5 * 1024 * 1024; ++i) {
    if (i) out += ", ";
    out += fmt::format("\"/home/u/p{}\": {{\"allowedTools\": [\"Bash(ls)\", \"Read\"], \"history\": [{{\"display\": "
                       "\"fix the bug in module {}\", \"pastedContents\": {{}}}}], \"lastCost\": {}.25}}",
                       i, i, i);
  }
  return out + "}, \"numStartups\": 3}";
}

void BM_ClaudeJson5MB(benchmark::State& state) {
  Scratch s;
  const std::string big = big_claude_json();
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path base = s.fresh(i++);
    write(base / "home" / ".claude.json", big);
    state.ResumeTiming();
    init(base, "claude");
  }
}
BENCHMARK(BM_ClaudeJson5MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Python_ClaudeJson5MB(benchmark::State& state) {
  Scratch s;
  const fs::path file = s.root / "claude.json";
  write(file, big_claude_json());
  for (auto _ : state) {
    run_to_end({"/usr/bin/python3", "-c",
                "import json,sys; p=sys.argv[1]; d=json.load(open(p)); "
                "open(p+'.out','w').write(json.dumps(d, indent=2, sort_keys=True, ensure_ascii=False))",
                file.string()});
  }
}
BENCHMARK(BM_Python_ClaudeJson5MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Codex1MB(benchmark::State& state) {
  Scratch s;
  const std::string big = big_codex_toml();
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path base = s.fresh(i++);
    write(base / "home" / ".codex" / "config.toml", big);
    state.ResumeTiming();
    init(base, "codex");
  }
}
BENCHMARK(BM_Codex1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Python_Tomllib1MB(benchmark::State& state) {
  Scratch s;
  const fs::path file = s.root / "config.toml";
  write(file, big_codex_toml());
  for (auto _ : state) {
    run_to_end({"/usr/bin/python3", "-c", "import tomllib,sys; tomllib.load(open(sys.argv[1],'rb'))", file.string()});
  }
}
BENCHMARK(BM_Python_Tomllib1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

double children_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The Codex edit and tomllib taken in turn on the same 1 MB file, so both
// see the same load: p50 of each (wall), their ratio, and the edit's own
// CPU time. Beside them, in the same turns, the two floors of the edit's
// wall time: the same edit of a one-line config.toml (start-up, the
// guidance file, the flushes of small files) and the write + fsync + rename
// of the 1 MB file's bytes alone in the same folder, which the edit makes
// once more for the user's file.
void BM_Codex1MBBesideTomllib(benchmark::State& state) {
  Scratch s;
  const std::string big = big_codex_toml();
  const fs::path file = s.root / "config.toml";
  write(file, big);
  std::vector<double> edit_ms, edit_cpu_ms, python_ms, small_ms, fsync_ms;
  int i = 0;
  auto since = [](std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    fs::path base = s.fresh(i++);
    write(base / "home" / ".codex" / "config.toml", big);
    double cpu0 = children_cpu_ms();
    auto t0 = std::chrono::steady_clock::now();
    if (!init(base, "codex")) state.SkipWithError("init failed");
    edit_ms.push_back(since(t0));
    edit_cpu_ms.push_back(children_cpu_ms() - cpu0);
    t0 = std::chrono::steady_clock::now();
    run_to_end({"/usr/bin/python3", "-c", "import tomllib,sys; tomllib.load(open(sys.argv[1],'rb'))", file.string()});
    python_ms.push_back(since(t0));

    base = s.fresh(i++);
    write(base / "home" / ".codex" / "config.toml", "model = \"o3\"\n");
    t0 = std::chrono::steady_clock::now();
    if (!init(base, "codex")) state.SkipWithError("init failed");
    small_ms.push_back(since(t0));

    const fs::path target = base / "home" / ".codex" / "floor.toml";
    const fs::path tmp = base / "home" / ".codex" / "floor.toml.tmp";
    t0 = std::chrono::steady_clock::now();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) state.SkipWithError("cannot write the floor file");
    write_all(fd, big);
    ::fsync(fd);
    ::close(fd);
    std::rename(tmp.c_str(), target.c_str());
    fsync_ms.push_back(since(t0));
  }
  auto p50 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["edit_p50_ms"] = p50(edit_ms);
  state.counters["edit_cpu_p50_ms"] = p50(edit_cpu_ms);
  state.counters["tomllib_p50_ms"] = p50(python_ms);
  state.counters["ratio"] = p50(edit_ms) / std::max(1e-9, p50(python_ms));
  state.counters["small_edit_p50_ms"] = p50(small_ms);
  state.counters["write_fsync_1mb_p50_ms"] = p50(fsync_ms);
}
BENCHMARK(BM_Codex1MBBesideTomllib)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

// The parts of the Codex edit in process: one read of the 1 MB file, and
// the splice with its read-back (no file touched).
void BM_ReadToml1MB(benchmark::State& state) {
  const std::string big = big_codex_toml();
  for (auto _ : state) {
    auto parsed = parsing::config_extractors::read_toml(big);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ReadToml1MB)->Unit(benchmark::kMillisecond);


void BM_SpliceCodex1MB(benchmark::State& state) {
  const std::string big = big_codex_toml();
  for (auto _ : state) {
    auto spliced = cli::init::splice_codex_config(big, "/usr/local/bin/tessarin", "/home/u/.codex/config.toml");
    if (!spliced) state.SkipWithError("the splice failed");
    benchmark::DoNotOptimize(spliced);
  }
}
BENCHMARK(BM_SpliceCodex1MB)->Unit(benchmark::kMillisecond);

// A second run over the registered file: nothing to change.
void BM_SpliceCodex1MBRegistered(benchmark::State& state) {
  auto first = cli::init::splice_codex_config(big_codex_toml(), "/usr/local/bin/tessarin", "/home/u/.codex/config.toml");
  if (!first) {
    state.SkipWithError("the splice failed");
    return;
  }
  for (auto _ : state) {
    auto spliced = cli::init::splice_codex_config(*first, "/usr/local/bin/tessarin", "/home/u/.codex/config.toml");
    if (!spliced || *spliced != *first) state.SkipWithError("the second splice changed the file");
    benchmark::DoNotOptimize(spliced);
  }
}
BENCHMARK(BM_SpliceCodex1MBRegistered)->Unit(benchmark::kMillisecond);

// The diagnosis in process, with a fake shadow that answers or one that hangs.
void shadow_bench(benchmark::State& state, bool hanging) {
  Scratch s;
  const fs::path bin = s.root / "shadow-bin";
  // PATH holds only the shadow's folder, so the hanging copy names its
  // sleep in full: a bare `sleep` is not found and the script ends at once.
  write(bin / "tessarin", hanging ? "#!/bin/sh\nexec /bin/sleep 5\n" : "#!/bin/sh\necho tessarin 7.0.0\n");
  fs::permissions(bin / "tessarin", fs::perms::owner_all);
  ::setenv("PATH", bin.c_str(), 1);
  ::setenv("npm_config_registry", "http://127.0.0.1:9/", 1);
  const std::string installed = server_binary().string();
  for (auto _ : state) {
    auto found = install::diagnose_path_shadow(installed);
    if (!found) state.SkipWithError("no shadow diagnosed");
    // The hanging copy must be cut off by the probe's bound, never answer.
    else if (found->shadow_version.has_value() == hanging) state.SkipWithError("the copy did not behave as named");
  }
}
void BM_ShadowDiagnosis(benchmark::State& state) { shadow_bench(state, false); }
void BM_ShadowDiagnosisHanging(benchmark::State& state) { shadow_bench(state, true); }
BENCHMARK(BM_ShadowDiagnosis)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShadowDiagnosisHanging)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TwoVersionRunsAlone(benchmark::State& state) {
  Scratch s;
  const fs::path bin = s.root / "shadow-bin";
  write(bin / "tessarin", "#!/bin/sh\necho tessarin 7.0.0\n");
  fs::permissions(bin / "tessarin", fs::perms::owner_all);
  ::setenv("PATH", s.root.c_str(), 1);
  ::setenv("npm_config_registry", "http://127.0.0.1:9/", 1);
  for (auto _ : state) {
    run_to_end({(bin / "tessarin").string(), "--version"});
    run_to_end({server_binary().string(), "--version"});
  }
}
BENCHMARK(BM_TwoVersionRunsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessarin::bench
