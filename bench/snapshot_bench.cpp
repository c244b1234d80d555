// Index snapshots beside their comparisons in the same run: the end of a
// session of the built server (TESSARIN_BINARY or the one beside) that must
// write the snapshot beside one that skips it, from stdin's close to the
// exit, and one after the session's background checkpoint of its settled
// index, with each one's peak RSS, beside `cp` plus `sync` of the snapshot
// (and, with TESSARIN_BENCH_BASELINE naming another build, the same ends of
// that build's sessions, interleaved: `_baseline` rows);
// restore beside load_project, each timed until its index is in hand, and
// the restore's steps one after another (restore_phases)
// (freeing it is not timed: a session keeps it), with the share of the
// restore the snapshot's checksum takes; the write (encode, write, fsync,
// rename) beside `cp` plus `sync`
// of a file of the same size, verification of an unchanged tree beside
// `git status --porcelain`, and the freshness guard on a current file.
// Trees: 1,000 and 10,000 generated files, a 12,000-file tree of about
// 60 MB, and the checkout named by TESSARIN_BENCH_CHECKOUT (its
// .tessarin/index.bin is written, as a session would).
// A restore after a change made while no session ran (half the files
// changed, as a branch switch does, or a tenth) runs until the index equals
// a cold build of the changed tree, beside that cold build.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/phase_log.h"
#include "live_index/build/load.h"
#include "live_index/persist/codec.h"
#include "live_index/persist/restore.h"
#include "live_index/persist/snapshot.h"
#include "live_index/persist/verify.h"
#include "hash/sha256.h"
#include "live_index/version/shared_index.h"
#include "load_tree.h"
#include "proc_status.h"
#include "spawn.h"
#include "stdio_server.h"
#include "watcher/freshness.h"

namespace fs = std::filesystem;
namespace tl = tessarin::live_index;
namespace tp = tessarin::live_index::persist;

namespace {

struct Tree {
  fs::path root;
  std::shared_ptr<tl::SharedIndex> loaded;
  std::uint64_t source_bytes = 0;
  std::uint64_t snapshot_bytes = 0;
};

fs::path root_of(const std::string& name) {
  if (name == "checkout") {
    const char* c = std::getenv("TESSARIN_BENCH_CHECKOUT");
    return c != nullptr ? fs::path(c) : fs::path();
  }
  if (name == "gen1000") return tessarin::bench::generated_load_tree(1000, 10000, "snapshot");
  if (name == "gen10000") return tessarin::bench::generated_load_tree(10000, 10000, "snapshot");
  return tessarin::bench::generated_load_tree(12000, 5000, "snapshot");
}

// Loaded once, committed to git once (generated trees), snapshot written.
Tree* tree(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Tree>> cache;
  auto& slot = cache[name];
  if (slot) return slot.get();
  const fs::path root = root_of(name);
  if (root.empty()) return nullptr;
  slot = std::make_unique<Tree>();
  Tree& t = *slot;
  t.root = root;
  if (!fs::exists(root / ".git")) {
    std::ofstream(root / ".gitignore") << ".tessarin/\n.complete\n";
    for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"}, {"add", "-A"},
                                          {"-c", "user.name=b", "-c", "user.email=b@x", "commit", "-qm", "tree"}}) {
      args.insert(args.begin(), {"git", "-C", root.string()});
      tessarin::bench::run_to_end(args, {.quiet_stderr = true});
    }
  }
  auto loaded = tl::load_project(root);
  if (!loaded.ok()) {
    fprintf(stderr, "load_project: %s\n", loaded.error().full_message().c_str());
    std::abort();
  }
  t.loaded = *loaded;
  auto index = tl::load_live_index(*t.loaded);
  index->files.for_each([&](const std::string&, const auto& f) { t.source_bytes += f->size; });
  const tl::IndexRefMaps ref_maps = tp::ref_maps_of(*index);
  auto written = tp::write_index_snapshot(index->files, root, &index->trigrams, &ref_maps);
  if (!written.ok()) {
    fprintf(stderr, "write: %s\n", written.error().message().c_str());
    std::abort();
  }
  t.snapshot_bytes = written->bytes;
  return &t;
}

const std::vector<std::string>& tree_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = {"gen1000", "gen10000", "gen12000_60MB"};
    if (std::getenv("TESSARIN_BENCH_CHECKOUT") != nullptr) n.push_back("checkout");
    return n;
  }();
  return names;
}

using tessarin::bench::status_kib;

void BM_LoadProject(benchmark::State& state, std::string name) {
  Tree& t = *tree(name);
  std::size_t files = 0;
  for (auto _ : state) {
    std::optional<tessarin::Result<std::shared_ptr<tl::SharedIndex>>> r(tl::load_project(t.root));
    files = tl::load_live_index(***r)->files.size();
    // A session keeps its index: freeing it is no part of either figure.
    state.PauseTiming();
    r.reset();
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(files);
}

tp::RestoredIndex restore(const Tree& t) {
  auto snapshot = tp::load_index_snapshot(t.root);
  if (!snapshot) {
    fprintf(stderr, "no snapshot at %s\n", t.root.c_str());
    std::abort();
  }
  return tp::restore_live_index(std::move(*snapshot), t.root);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The checksum's share of a restore, measured rather than assumed: the
// same snapshot decoded from memory as written (with its checksum) and as
// the unchecked version before it, interleaved with the restores of the
// same run. The hash runs beside the decode, so its own time (sha256_ms)
// is no longer what it adds.
struct DecodePair {
  std::string checked;
  std::string unchecked;
};

DecodePair decode_pair(const Tree& t) {
  std::ifstream in(tp::snapshot_path(t.root), std::ios::binary);
  DecodePair p;
  p.checked.assign(std::istreambuf_iterator<char>(in), {});
  auto decoded = tp::decode_index_snapshot(p.checked);
  if (!decoded) {
    fprintf(stderr, "snapshot at %s does not decode\n", t.root.c_str());
    std::abort();
  }
  std::vector<std::pair<std::string, const tl::IndexedFile*>> files;
  for (const auto& [key, f] : decoded->files) files.emplace_back(key, &f);
  p.unchecked = tp::encode_index_snapshot(files, tp::kFirstCheckedVersion - 1);
  return p;
}

double decode_seconds(const std::string& bytes) {
  const auto t0 = std::chrono::steady_clock::now();
  auto decoded = tp::decode_index_snapshot(bytes);
  const double s = seconds_since(t0);
  if (!decoded) std::abort();
  return s;
}

void BM_Restore(benchmark::State& state, std::string name) {
  Tree& t = *tree(name);
  const DecodePair pair = decode_pair(t);
  std::size_t files = 0;
  double total = 0;
  double checked = 0;
  double unchecked = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<tp::RestoredIndex> restored(restore(t));
    files = restored->index.files.size();
    total += seconds_since(t0);
    state.PauseTiming();
    restored.reset();
    unchecked += decode_seconds(pair.unchecked);
    checked += decode_seconds(pair.checked);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  const double restore_s = total / n;
  const double added = (checked - unchecked) / n;
  double sha = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(tessarin::hash::sha256_digest(pair.checked));
    sha = std::min(sha, seconds_since(t0));
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["sha256_ms"] = sha * 1000.0;
  state.counters["decode_ms"] = checked / n * 1000.0;
  state.counters["decode_unchecked_ms"] = unchecked / n * 1000.0;
  // What the checksum adds, against a restore without it.
  state.counters["checksum_added"] = added / std::max(1e-9, restore_s - added);
}

// The restore's steps, one after another, each as wall milliseconds
// (`<step>_ms`) and CPU-seconds of the whole process (`<step>_cpu_s`),
// summed over the run's iterations and divided by their number.
void BM_RestorePhases(benchmark::State& state, std::string name) {
  Tree& t = *tree(name);
  std::vector<std::pair<std::string, std::pair<double, double>>> sums;
  for (auto _ : state) {
    tessarin::PhaseLog log;
    auto snapshot = tp::load_index_snapshot(t.root, nullptr, &log);
    if (!snapshot) {
      state.SkipWithError("no snapshot");
      break;
    }
    std::optional<tp::RestoredIndex> restored(tp::restore_live_index(std::move(*snapshot), t.root, &log));
    state.PauseTiming();
    restored.reset();
    for (const auto& p : log.phases()) {
      auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& s) { return s.first == p.name; });
      if (it == sums.end()) it = sums.insert(sums.end(), {p.name, {0.0, 0.0}});
      it->second.first += p.wall_s;
      it->second.second += p.cpu_s;
    }
    state.ResumeTiming();
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  for (const auto& [phase, s] : sums) {
    state.counters[phase + "_ms"] = s.first * 1000.0 / n;
    state.counters[phase + "_cpu_s"] = s.second / n;
  }
}

void BM_Write(benchmark::State& state, std::string name) {
  Tree& t = *tree(name);
  auto index = tl::load_live_index(*t.loaded);
  const tl::IndexRefMaps ref_maps = tp::ref_maps_of(*index);
  double extra_peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:");
    state.ResumeTiming();
    auto w = tp::write_index_snapshot(index->files, t.root, &index->trigrams, &ref_maps);
    benchmark::DoNotOptimize(w);
    state.PauseTiming();
    extra_peak = static_cast<double>(status_kib("VmHWM:") - before) * 1024.0;
    state.ResumeTiming();
  }
  state.counters["snapshot_bytes"] = static_cast<double>(t.snapshot_bytes);
  state.counters["source_bytes"] = static_cast<double>(t.source_bytes);
  state.counters["size_ratio"] = static_cast<double>(t.snapshot_bytes) / static_cast<double>(t.source_bytes);
  state.counters["extra_peak_rss"] = extra_peak;
  state.counters["peak_rss_process"] = static_cast<double>(status_kib("VmHWM:")) * 1024.0;
}

// A session of the built server on the tree; its input then closes and the
// time to its exit is taken. `must_write`: restored, checkpointed, then the
// snapshot removed, so the end of the session writes it again. `skip`:
// restored and checkpointed, the end finds the snapshot written. `settled`:
// a cold load without a snapshot, whose settled index the session writes
// in the background; input closes once that file is there.
enum class ExitCase { must_write, skip, settled };

void BM_SessionExit(benchmark::State& state, std::string name, ExitCase exit_case, fs::path binary) {
  Tree& t = *tree(name);
  double peak_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path snapshot = tp::snapshot_path(t.root);
    if (exit_case == ExitCase::settled) fs::remove(snapshot);
    tessarin::bench::ServerStart start{t.root};
    start.binary = binary;
    tessarin::bench::Server server(start);
    if (exit_case == ExitCase::settled) {
      for (int i = 0; i < 60000 && !fs::exists(snapshot); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      std::string done;
      for (int i = 0; i < 6000 && done.find("Checkpoint complete") == std::string::npos; ++i) {
        done = tessarin::bench::call_and_wait(server, static_cast<std::uint64_t>(i + 1), "checkpoint_now", "{}");
        if (done.find("Checkpoint complete") == std::string::npos)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (exit_case == ExitCase::must_write) fs::remove(snapshot);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    server.close_input();
    int status = 0;
    rusage ru{};
    ::wait4(server.pid(), &status, 0, &ru);
    state.SetIterationTime(seconds_since(t0));
    peak_kib = static_cast<double>(ru.ru_maxrss);
  }
  if (!fs::exists(tp::snapshot_path(t.root))) state.SkipWithError("no snapshot after the session");
  state.counters["peak_rss"] = peak_kib * 1024.0;
}

void BM_CpSync(benchmark::State& state, std::string name) {
  Tree& t = *tree(name);
  const fs::path from = tp::snapshot_path(t.root);
  const fs::path to = t.root / ".tessarin" / "copy.bin";
  for (auto _ : state) {
    tessarin::bench::run_to_end({"cp", from.string(), to.string()});
    tessarin::bench::run_to_end({"sync", to.string()});
  }
  fs::remove(to);
}

void BM_VerifyUnchanged(benchmark::State& state, std::string name) {
  Tree& t = *tree(name);
  tp::VerifyCounts counts;
  for (auto _ : state) {
    state.PauseTiming();
    auto restored = restore(t);
    auto shared = tl::new_shared_index(std::move(restored.index));
    state.ResumeTiming();
    counts = tp::background_verify(t.root, shared, restored.snapshot_mtimes);
  }
  state.counters["changed_deleted_new"] = static_cast<double>(counts.changed + counts.deleted + counts.added);
  state.counters["mismatched"] = static_cast<double>(counts.mismatched);
}

void BM_GitStatus(benchmark::State& state, std::string name) {
  Tree& t = *tree(name);
  const std::vector<std::string> args = {"git", "-C", t.root.string(), "status", "--porcelain"};
  tessarin::bench::run_to_end(args);
  for (auto _ : state) tessarin::bench::run_to_end(args);
}

void BM_GuardCurrentFile(benchmark::State& state, std::string name) {
  Tree& t = *tree(name);
  std::string rel;
  tl::load_live_index(*t.loaded)->files.for_each([&](const std::string& p, const auto&) {
    if (rel.empty()) rel = p;
  });
  const fs::path abs = t.root / rel;
  const std::uint64_t generation = t.loaded->project_generation.load();
  for (auto _ : state) {
    auto outcome = tessarin::watcher::freshness_guard(rel, abs, t.loaded, generation);
    if (outcome.kind != tessarin::watcher::FreshnessKind::Current) state.SkipWithError("not current");
    benchmark::DoNotOptimize(outcome);
  }
}

// A tree whose snapshot was written, then changed while "no session ran":
// a share of the files rewritten with other functions, some deleted, some
// added. Each run puts the old snapshot back and restores from it.
struct ChangedTree {
  fs::path root;
  std::string old_snapshot;
  std::size_t rewritten = 0, deleted = 0, added = 0;
  std::vector<std::pair<std::string, std::string>> cold;  // path, content hash of a cold build
  ~ChangedTree() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

std::vector<std::pair<std::string, std::string>> file_hashes(const tl::LiveIndex& index) {
  std::vector<std::pair<std::string, std::string>> out;
  index.files.for_each([&](const std::string& p, const auto& f) { out.emplace_back(p, f->content_hash); });
  std::sort(out.begin(), out.end());
  return out;
}

ChangedTree* changed_tree(std::size_t files, std::size_t share_denominator) {
  static std::map<std::size_t, std::unique_ptr<ChangedTree>> cache;
  auto& slot = cache[share_denominator];
  if (slot) return slot.get();
  slot = std::make_unique<ChangedTree>();
  ChangedTree& t = *slot;
  t.root = fs::temp_directory_path() / fmt::format("tessarin-switch-bench-{}-{}-{}", ::getpid(), files, share_denominator);
  fs::remove_all(t.root);
  static const char* kExt[] = {"rs", "py", "ts", "go", "java", "c", "cpp"};
  auto path_of = [&](std::size_t i) {
    return t.root / fmt::format("pkg{}/mod{}/file{}.{}", i % 50, i % 13, i, kExt[i % 7]);
  };
  for (std::size_t i = 0; i < files; ++i) {
    fs::create_directories(path_of(i).parent_path());
    std::ofstream(path_of(i)) << tessarin::bench::load_tree_body(i, kExt[i % 7], 10000);
  }
  auto loaded = tl::load_project(t.root);
  if (!loaded.ok()) std::abort();
  const auto index = tl::load_live_index(**loaded);
  const tl::IndexRefMaps ref_maps = tp::ref_maps_of(*index);
  if (!tp::write_index_snapshot(index->files, t.root, &index->trigrams, &ref_maps).ok()) std::abort();
  {
    std::ifstream in(tp::snapshot_path(t.root), std::ios::binary);
    t.old_snapshot.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Past the second of the snapshot's times.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (std::size_t i = 0; i < files; ++i) {
    if (i % share_denominator != 0) continue;
    if (i % (share_denominator * 10) == 0) {
      fs::remove(path_of(i));
      ++t.deleted;
    } else {
      std::ofstream(path_of(i), std::ios::trunc) << tessarin::bench::load_tree_body(i + 1000000, kExt[i % 7], 10000);
      ++t.rewritten;
    }
  }
  for (std::size_t i = files; i < files + files / (share_denominator * 10); ++i) {
    fs::create_directories(path_of(i).parent_path());
    std::ofstream(path_of(i)) << tessarin::bench::load_tree_body(i, kExt[i % 7], 10000);
    ++t.added;
  }
  auto fresh = tl::new_shared_index(tl::new_empty_live_index());
  if (!tl::build_reload_data(*fresh, t.root).ok()) std::abort();
  t.cold = file_hashes(*tl::load_live_index(*fresh));
  return &t;
}

// The cold build a session without a snapshot makes of the changed tree.
void BM_ColdBuildOfChanged(benchmark::State& state, std::size_t files, std::size_t share) {
  ChangedTree& t = *changed_tree(files, share);
  std::size_t n = 0;
  for (auto _ : state) {
    auto shared = tl::new_shared_index(tl::new_empty_live_index());
    if (!tl::build_reload_data(*shared, t.root).ok()) state.SkipWithError("cold build failed");
    n = tl::load_live_index(*shared)->files.size();
  }
  state.counters["files"] = static_cast<double>(n);
}

// Snapshot read, restored, checked against the disk until the index holds
// what the cold build holds.
void BM_RestoreAfterChange(benchmark::State& state, std::size_t files, std::size_t share) {
  ChangedTree& t = *changed_tree(files, share);
  tp::VerifyCounts counts;
  bool equal = true;
  double caught_up_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(tp::snapshot_path(t.root), std::ios::binary | std::ios::trunc) << t.old_snapshot;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto snapshot = tp::load_index_snapshot(t.root);
    if (!snapshot) {
      state.SkipWithError("no snapshot");
      break;
    }
    tp::RestoredIndex restored = tp::restore_live_index(std::move(*snapshot), t.root);
    // As a session does before it serves the restored index.
    tp::catch_up_before_serving(t.root, restored, std::nullopt);
    auto shared = tl::new_shared_index(std::move(restored.index));
    tp::VerifyOptions options;
    options.caught_up = [&] { caught_up_s += seconds_since(t0); };
    counts = tp::background_verify(t.root, shared, restored.snapshot_mtimes, options);
    state.PauseTiming();
    equal = equal && file_hashes(*tl::load_live_index(*shared)) == t.cold;
    state.ResumeTiming();
  }
  if (!equal) state.SkipWithError("the index differs from the cold build");
  state.counters["changed_deleted_new"] = static_cast<double>(counts.changed + counts.deleted + counts.added);
  state.counters["rebuilt"] = counts.rebuilt ? 1 : 0;
  state.counters["caught_up_ms"] = caught_up_s * 1000.0 / static_cast<double>(state.iterations());
}

double p50(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s.empty() ? 0 : s[s.size() / 2];
}

const bool registered = [] {
  for (const std::string& n : tree_names()) {
    auto reg = [&](const char* label, void (*fn)(benchmark::State&, std::string), int reps) {
      return benchmark::RegisterBenchmark((std::string(label) + "/" + n).c_str(), fn, n)
          ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(reps)
          ->ComputeStatistics("p50", p50)->ReportAggregatesOnly(true);
    };
    // Interleaved: a write, a skip, the end after a settled checkpoint and
    // a copy of the file with `cp` and `sync`, five times over.
    const char* baseline = std::getenv("TESSARIN_BENCH_BASELINE");
    for (int i = 0; i < 5; ++i) {
      for (auto [label, exit_case] : {std::pair{"write", ExitCase::must_write}, std::pair{"skip", ExitCase::skip},
                                      std::pair{"settled", ExitCase::settled}}) {
        std::vector<std::pair<std::string, fs::path>> builds = {{"", {}}};
        if (baseline != nullptr && *baseline != 0 && exit_case != ExitCase::settled)
          builds.emplace_back("_baseline", baseline);
        for (const auto& [suffix, binary] : builds) {
          benchmark::RegisterBenchmark(fmt::format("session_exit_{}{}/{}", label, suffix, n).c_str(),
                                       [exit_case, n, binary](benchmark::State& s) { BM_SessionExit(s, n, exit_case, binary); })
              ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
        }
      }
      benchmark::RegisterBenchmark(("cp_sync_beside_exit/" + n).c_str(), BM_CpSync, n)
          ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    }
    reg("load_project", BM_LoadProject, 3);
    reg("restore", BM_Restore, 10);
    benchmark::RegisterBenchmark(("restore_phases/" + n).c_str(), BM_RestorePhases, n)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
    reg("write", BM_Write, 5);
    reg("cp_sync", BM_CpSync, 5);
    reg("verify_unchanged", BM_VerifyUnchanged, 3);
    reg("git_status", BM_GitStatus, 5);
    benchmark::RegisterBenchmark(("guard_current/" + n).c_str(), BM_GuardCurrentFile, n)
        ->Unit(benchmark::kMicrosecond)->Repetitions(20)->ComputeStatistics("p50", p50)->ReportAggregatesOnly(true);
  }
  for (std::size_t share : {2, 10}) {
    const std::string label = share == 2 ? "half" : "tenth";
    using Fn = void (*)(benchmark::State&, std::size_t, std::size_t);
    for (auto [name, fn] : {std::pair<const char*, Fn>{"cold_build_of_changed", BM_ColdBuildOfChanged},
                            std::pair<const char*, Fn>{"restore_after_change", BM_RestoreAfterChange}}) {
      benchmark::RegisterBenchmark((std::string(name) + "/gen10000_" + label).c_str(), fn, std::size_t{10000}, share)
          ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)
          ->ComputeStatistics("p50", p50)->ReportAggregatesOnly(true);
    }
  }
  return true;
}();

}  // namespace
