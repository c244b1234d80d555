// Edit safety: idempotent replay (read, parse, two hashes), the request hash
// of a 100-edit batch, reserve + complete beside one bare private write,
// replay in stores of 1,000 and 10,000 records, the trust gate and the
// evaluation without configuration and over 10 files/100 KB and 1,024
// files/16 MiB beside `sha256sum` over the same files, `tessarin trust project-config status`
// beside `tessarin --help`, and a 1 MiB tee copy beside `cp`. Everything
// lives under the build folder; per-iteration times are p50_us / p99_us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "edit_safety/idempotency.h"
#include "edit_safety/tee.h"
#include "edit_safety/trust/evaluation.h"
#include "edit_safety/trust/gate.h"
#include "platform/platform.h"
#include "record/input_record.h"
#include "spawn.h"
#include "tools/edit/idempotency_gate.h"

namespace fs = std::filesystem;
using namespace tessarin;
using namespace tessarin::edit_safety;

namespace {

fs::path build_folder() {
  // Input folders are placed beside the running benchmark binary, and tessarin_exe() looks for the
  // tool one level above it. If the executable's path cannot be found, the current directory
  // stands in for both purposes.
  auto exe = platform::current_exe();
  return exe ? exe->parent_path() : fs::current_path();
}

// Empties the named folder before handing it out, so a second call with the same name destroys
// what the first caller put there. Builders whose folders are shared between benchmarks therefore
// keep the path in a static and call this once per name.
fs::path fresh(const std::string& name) {
  const fs::path p = build_folder() / "edit-safety-bench" / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Sorts the caller's samples in place and picks by index, without interpolation. With 2,000
// samples p50 is index 1000 and p99 is index 1980; with 20 samples p99 is index 19, simply the
// slowest one. No samples means no counters.
void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

template <typename F>
double time_us(F&& f) {
  // The steady clock cannot jump when the system time is adjusted. Callers push the result only
  // after this returns, so growth of their vector stays out of the sample.
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Path and name are fixed, so the body alone tells two requests apart. store_with and BM_Replay
// must pass the same body, because the replay has to present the request its key was stored with.
nlohmann::ordered_json replace_request(const std::string& body) {
  tools::ReplaceSymbolBodyInput in;
  in.path = "src/lib.rs";
  in.name = "handle";
  in.new_body = body;
  return tools::edit_tools::idempotency_request(in);
}

// A store holding `records` completed records, the measured key among them.
const fs::path& store_with(std::size_t records) {
  // Stores are kept by size for the whole process. References into a std::map stay valid when
  // other sizes are added, which is what allows returning one.
  static std::map<std::size_t, fs::path> made;
  auto it = made.find(records);
  if (it != made.end()) return it->second;
  const fs::path root = fresh(fmt::format("store-{}", records));
  const std::string answer(2000, 'a');
  for (std::size_t i = 0; i < records; ++i) {
    // Keys run from key-0 to key-(records-1), so a store needs at least 8 records to contain the
    // key-7 that BM_Replay asks for.
    auto o = reserve_or_replay(root, "replace_symbol_body", fmt::format("key-{}", i), replace_request("fn x() {}"));
    // std::get throws unless the outcome is a reservation; the freshly emptied root and distinct
    // keys are what make each one new.
    auto& r = std::get<IdempotencyReservation>(o);
    (void)complete_idempotency_record(r.dirs, r.key, r.request_hash, ReplayStatus::Completed, answer);
  }
  return made.emplace(records, root).first->second;
}

// Replay of a completed key: read, parse, key hash and request hash.
void BM_Replay(benchmark::State& state) {
  // The store is filled here, before the loop, so its cost is in no sample.
  const fs::path& root = store_with(static_cast<std::size_t>(state.range(0)));
  const auto request = replace_request("fn x() {}");
  std::vector<double> us;
  for (auto _ : state) {
    us.push_back(time_us([&] {
      auto o = reserve_or_replay(root, "replace_symbol_body", "key-7", request);
      // Any other outcome would mean a different path was being timed, so the run stops rather
      // than report it.
      if (!std::holds_alternative<IdempotencyReplay>(o)) std::abort();
    }));
  }
  report(state, us);
}
BENCHMARK(BM_Replay)->Arg(1000)->Arg(10000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_RequestHashOf100EditBatch(benchmark::State& state) {
  tools::BatchEditInput in;
  for (int i = 0; i < 100; ++i) {
    tools::SingleEdit e;
    // Spreads the edits ten to a path: handler_7, handler_17 and so on up to handler_97 all name
    // src/mod7.rs. The files are not created, since only the request is hashed.
    e.path = fmt::format("src/mod{}.rs", i % 10);
    e.name = fmt::format("handler_{}", i);
    e.operation.type = tools::EditOperation::Type::Replace;
    // Doubled braces are fmt escapes; for i = 7 the text begins "fn handler_7() {" and calls
    // compute(7).
    e.operation.new_body = fmt::format("fn handler_{}() {{\n    let total = compute({});\n    total\n}}", i, i);
    in.edits.push_back(e);
  }
  // Arg 0: the hash of the request value; 1: with the input written as that value first.
  const bool with_write = state.range(0) != 0;
  // Built once outside the loop so that Arg 0 times hashing alone; Arg 1 repeats this conversion
  // inside each sample.
  const nlohmann::ordered_json request = tools::edit_tools::idempotency_request(in);
  std::vector<double> us;
  for (auto _ : state) {
    us.push_back(time_us([&] {
      auto h = with_write ? idempotency_request_hash("batch_edit", tools::edit_tools::idempotency_request(in))
                          : idempotency_request_hash("batch_edit", request);
      benchmark::DoNotOptimize(h);
    }));
  }
  report(state, us);
}
BENCHMARK(BM_RequestHashOf100EditBatch)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A fresh key reserved and completed: two private writes and one read.
void BM_ReserveAndComplete(benchmark::State& state) {
  const fs::path root = fresh("reserve");
  const auto request = replace_request("fn x() {}");
  const std::string answer(2000, 'a');
  std::size_t n = 0;
  std::vector<double> us;
  for (auto _ : state) {
    // A new key per iteration keeps each call on the reservation path, as a completed key would be
    // replayed and std::get would throw. Formatting it is left out of the sample.
    const std::string key = fmt::format("k{}", n++);
    us.push_back(time_us([&] {
      auto o = reserve_or_replay(root, "replace_symbol_body", key, request);
      auto& r = std::get<IdempotencyReservation>(o);
      if (!complete_idempotency_record(r.dirs, r.key, r.request_hash, ReplayStatus::Completed, answer)) std::abort();
    }));
  }
  report(state, us);
}
BENCHMARK(BM_ReserveAndComplete)->Iterations(500)->Unit(benchmark::kMicrosecond);

// Floor: one write_private_file of a record's size.
void BM_FloorOnePrivateWrite(benchmark::State& state) {
  const fs::path dir = fresh("private");
  const std::string text(2300, 'r');
  std::vector<double> us;
  for (auto _ : state) {
    us.push_back(time_us([&] {
      // The same path is written each time, so from the second iteration on the target already
      // exists, whereas BM_ReserveAndComplete uses a new key each time.
      if (!platform::write_private_file(dir / "record.json", text)) std::abort();
    }));
  }
  report(state, us);
}
BENCHMARK(BM_FloorOnePrivateWrite)->Iterations(500)->Unit(benchmark::kMicrosecond);

// Projects are cached by file count and size, so the evaluation, the gate, sha256sum and the
// status command work on the same trees. With zero files the configuration folder itself is not
// created.
const fs::path& config_project(int files, std::size_t bytes_each) {
  static std::map<std::pair<int, std::size_t>, fs::path> made;
  auto key = std::make_pair(files, bytes_each);
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  const fs::path root = fresh(fmt::format("config-{}-{}", files, bytes_each));
  if (files > 0) {
    const std::string content(bytes_each, 'c');
    for (int i = 0; i < files; ++i) {
      // At most 16 subfolders: 1,024 files give 64 in each, while 10 files land alone in d0 to d9.
      const fs::path p = root / fmt::format(".tessarin/config/d{}/f{}.toml", i % 16, i);
      fs::create_directories(p.parent_path());
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before anything reads it.
      std::ofstream(p, std::ios::binary) << content;
    }
  }
  return made.emplace(key, root).first->second;
}

void BM_TrustEvaluation(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const std::size_t bytes = static_cast<std::size_t>(state.range(1));
  const fs::path& root = config_project(files, bytes);
  // Nothing here creates this file, so the evaluation is given the path of an absent trust store.
  const fs::path store = root / "no-store.json";
  std::vector<double> us;
  for (auto _ : state) {
    us.push_back(time_us([&] { benchmark::DoNotOptimize(trust::load_project_config_trust(store, root)); }));
  }
  report(state, us);
}
// The edit tools' gate on a project without configuration: two existence checks.
void BM_TrustGateWithoutConfiguration(benchmark::State& state) {
  const fs::path& root = config_project(0, 0);
  std::vector<double> us;
  for (auto _ : state) {
    us.push_back(time_us([&] { benchmark::DoNotOptimize(trust::check_project_config_trust(root)); }));
  }
  report(state, us);
}
BENCHMARK(BM_TrustGateWithoutConfiguration)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// No configuration; 10 files of 10 KB; 1,024 files of 16 KiB (16 MiB).
BENCHMARK(BM_TrustEvaluation)->Args({0, 0})->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrustEvaluation)->Args({10, 10240})->Iterations(200)->Unit(benchmark::kMicrosecond);
// Iterations drop as the data grows; at 20, p99 is the slowest sample.
BENCHMARK(BM_TrustEvaluation)->Args({1024, 16384})->Iterations(20)->Unit(benchmark::kMicrosecond);

// Floor: sha256sum over the same files (one process, every file).
void BM_FloorSha256sum(benchmark::State& state) {
  const fs::path& root = config_project(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::vector<std::string> args{"sha256sum"};
  // The walk happens once, before timing, so samples hold process start and hashing only. It
  // throws if the folder is missing, so a {0, 0} case cannot be registered here.
  for (const auto& e : fs::recursive_directory_iterator(root / ".tessarin/config"))
    if (e.is_regular_file()) args.push_back(e.path().string());
  std::vector<double> us;
  for (auto _ : state) {
    us.push_back(time_us([&] { bench::run_to_end(args); }));
  }
  report(state, us);
}
BENCHMARK(BM_FloorSha256sum)->Args({10, 10240})->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorSha256sum)->Args({1024, 16384})->Iterations(20)->Unit(benchmark::kMicrosecond);

// The built command beside its --help (the same start-up, no work).
fs::path tessarin_exe() { return build_folder().parent_path() / "tessarin"; }

void BM_TrustStatusCommand(benchmark::State& state) {
  // The data folder set next lies outside .tessarin/config, so it adds nothing to the
  // configuration files. The variable stays set in this process for the benchmarks that run
  // afterwards.
  const fs::path& root = config_project(10, 10240);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  std::vector<double> us;
  for (auto _ : state) {
    us.push_back(time_us([&] {
      bench::run_to_end({tessarin_exe().string(), "trust", "project-config", "status", "--project", root.string()});
    }));
  }
  report(state, us);
}
BENCHMARK(BM_TrustStatusCommand)->Iterations(50)->Unit(benchmark::kMicrosecond);

void BM_FloorTessarinHelp(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    us.push_back(time_us([&] { bench::run_to_end({tessarin_exe().string(), "--help"}); }));
  }
  report(state, us);
}
BENCHMARK(BM_FloorTessarinHelp)->Iterations(50)->Unit(benchmark::kMicrosecond);

const fs::path& mib_file() {
  // The lambda runs on the first call only, so the tee and cp benchmarks share one source file and
  // fresh() does not wipe it between them.
  static const fs::path p = [] {
    const fs::path root = fresh("tee");
    fs::create_directories(root / ".git");
    std::ofstream(root / "big.rs", std::ios::binary) << std::string(1048576, 'x');
    return root / "big.rs";
  }();
  return p;
}

void BM_TeeCopy1MiB(benchmark::State& state) {
  const fs::path& file = mib_file();
  std::vector<double> us;
  for (auto _ : state) {
    us.push_back(time_us([&] {
      // The snapshot is taken in process, while the cp floor also pays for starting a program.
      if (!std::holds_alternative<TeeSnapshot>(take_tee_snapshot(file, file.parent_path()))) std::abort();
    }));
  }
  report(state, us);
}
BENCHMARK(BM_TeeCopy1MiB)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_FloorCp1MiB(benchmark::State& state) {
  const fs::path& file = mib_file();
  // The copy sits beside its source, on the same file system, and is overwritten from the second
  // iteration on.
  const std::string dest = (file.parent_path() / "copy.rs").string();
  std::vector<double> us;
  for (auto _ : state) {
    us.push_back(time_us([&] { bench::run_to_end({"cp", file.string(), dest}); }));
  }
  report(state, us);
}
BENCHMARK(BM_FloorCp1MiB)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
