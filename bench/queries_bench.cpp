// Index queries over generated projects of 1,000 and 10,000 files, loaded
// with load_project: warm, one thread, p50/p99 over at least 1,000 calls,
// with ripgrep timed over the same tree in the same run.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "live_index/build/load.h"
#include "live_index/relations/context_bundle.h"
#include "live_index/relations/implementations.h"
#include "live_index/relations/importers.h"
#include "live_index/relations/qualified_usages.h"
#include "live_index/relations/reference_groups.h"
#include "live_index/relations/references.h"
#include "live_index/relations/symbol_trace.h"
#include "live_index/version/disambiguation.h"
#include "live_index/version/file_lookup.h"
#include "live_index/version/shared_index.h"
#include "project_gen.h"
#include "spawn.h"

namespace tl = tessarin::live_index;
namespace tb = tessarin::bench;
using Clock = std::chrono::steady_clock;

namespace {

// A project on disk with its loaded index and what loading it cost. The benchmarks share it, so
// they must not modify the index.
struct Loaded {
  tb::GeneratedProject project;
  std::shared_ptr<tl::SharedIndex> shared;
  std::shared_ptr<const tl::LiveIndex> index;
  double load_ms = 0;
  std::size_t index_bytes = 0;  // heap held by the loaded index
};

// Counts for the whole process, so only the difference between two readings says something about
// the code in between.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Generates and loads a project on the first request for its size; later benchmarks reuse it and
// start with a warm index.
Loaded& project(std::size_t files) {
  static std::map<std::size_t, std::unique_ptr<Loaded>> cache;
  auto& slot = cache[files];
  if (!slot) {
    slot = std::make_unique<Loaded>();
    const auto root = std::filesystem::temp_directory_path() / ("tessarin_queries_bench_" + std::to_string(files));
    slot->project = tb::generate_project(root, files);
    // Read after generating, so the name lists of the project itself are not charged to the index.
    const std::size_t before = heap_in_use();
    const auto start = Clock::now();
    auto r = tl::load_project(root);
    slot->load_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // No benchmark of this size has anything to measure without an index.
    if (!r) std::abort();
    slot->shared = *r;
    slot->index = tl::load_live_index(*slot->shared);
    // What the load left allocated; memory it used and released again is not included.
    slot->index_bytes = heap_in_use() - before;
  }
  return *slot;
}

// Filled in nanoseconds; the callers convert.
struct Percentiles {
  double p50 = 0, p99 = 0, mean = 0;
};

// Takes its samples by value because it sorts them, and needs at least one. 2,000 samples give
// indices 1000 and 1980; with 50 samples p99 is index 49, the slowest.
Percentiles percentiles(std::vector<double> ns) {
  std::sort(ns.begin(), ns.end());
  Percentiles p;
  p.p50 = ns[ns.size() / 2];
  p.p99 = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
  p.mean = std::accumulate(ns.begin(), ns.end(), 0.0) / static_cast<double>(ns.size());
  return p;
}

// Times `calls` calls of f(i), each in batches of `batch` so that the clock
// does not dominate calls of a few hundred nanoseconds; returns ns per call.
template <typename F>
Percentiles time_calls(std::size_t calls, std::size_t batch, F&& f) {
  std::vector<double> ns;
  // Room for all samples up front, so that storing one does not reallocate between two timings.
  ns.reserve(calls / batch + 1);
  // Runs whole batches, so a count that is no multiple is rounded up: 25 calls in batches of 10
  // become 30. A sample is the mean of its batch, which smooths single slow calls out of the p99.
  for (std::size_t i = 0; i < calls; i += batch) {
    const auto start = Clock::now();
    for (std::size_t k = 0; k < batch; ++k) f(i + k);
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(batch));
  }
  return percentiles(std::move(ns));
}

// The default scale turns nanoseconds into microseconds: 2,500 becomes 2.5. The prefix lets one
// benchmark report several operations.
void report(benchmark::State& state, const std::string& prefix, const Percentiles& p, double scale = 1e-3) {
  state.counters[prefix + "p50_us"] = p.p50 * scale;
  state.counters[prefix + "p99_us"] = p.p99 * scale;
}

// Runs a command with its output to /dev/null; returns its wall time in ms.
double run_quiet(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  // A run that fails gives -1 instead of a duration.
  if (!tessarin::bench::run_to_end(args, {.quiet_stderr = true})) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Draws with replacement, so a name can occur twice. The fixed seed gives the same picks on each
// run with the same list, which must not be empty.
std::vector<std::string> sample(const std::vector<std::string>& from, std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(from[rng() % from.size()]);
  return out;
}

constexpr std::size_t kCalls = 2000;

// Names a user asks about: defined in the project and referenced somewhere,
// each once (so hubs are not favoured).
std::vector<std::string> referenced(const std::vector<std::string>& names, const tl::RefMap& map) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  // unique drops only neighbouring duplicates, hence the sort before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // Names without an entry would time a failed lookup.
  std::erase_if(out, [&](const std::string& n) { return map.find(n) == nullptr; });
  return out;
}

void BM_ReferencesByName(benchmark::State& state) {
  Loaded& p = project(static_cast<std::size_t>(state.range(0)));
  // The second argument selects the key kind: 0 looks up plain function names, 1 looks up full
  // paths, each drawn from the matching map.
  const bool qualified = state.range(1) != 0;
  const auto names =
      sample(qualified ? referenced(p.project.qualified_calls, p.index->references_by_qualified_name)
                       : referenced(p.project.function_names, p.index->references_by_name),
             500, 11);
  std::size_t hits = 0;
  for (auto _ : state) {
    // An untimed pass over all names brings their data into the caches before the samples are
    // taken.
    for (const auto& n : names) benchmark::DoNotOptimize(tl::find_references_by_name(*p.index, n, std::nullopt));
    const auto t = time_calls(kCalls, 1, [&](std::size_t i) {
      // Summing the sizes uses the results, so the lookups cannot be optimised away.
      hits += tl::find_references_by_name(*p.index, names[i % names.size()], std::nullopt).size();
    });
    report(state, "", t);
  }
  // The sum runs over the whole benchmark, so dividing by kCalls is right only with the single
  // iteration set at the registration.
  state.counters["hits_per_call"] = static_cast<double>(hits) / kCalls;
}

void BM_TopNames(benchmark::State& state) {
  Loaded& p = project(static_cast<std::size_t>(state.range(0)));
  std::vector<std::pair<std::size_t, std::string>> sizes;
  p.index->references_by_name.for_each(
      [&](const std::string& name, const tl::RefList& l) { sizes.emplace_back(l.size(), name); });
  // Brings the ten names with the most references to the front and leaves the rest unordered; it
  // needs at least ten names. Equal counts are ordered by name.
  std::partial_sort(sizes.begin(), sizes.begin() + 10, sizes.end(), std::greater<>());
  std::size_t hits = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // 100 rounds over ten names are timed as one block of 1,000 lookups, since the result is a
    // rate and not a percentile.
    for (int round = 0; round < 100; ++round) {
      for (int k = 0; k < 10; ++k) hits += tl::find_references_by_name(*p.index, sizes[k].second, std::nullopt).size();
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  // Time is kept for one iteration and hits for all of them, so this too relies on a single
  // iteration.
  state.counters["Mhits_per_s"] = static_cast<double>(hits) / seconds / 1e6;
  state.counters["top_name_hits"] = static_cast<double>(sizes[0].first);
}

void BM_AgainstRipgrep(benchmark::State& state) {
  Loaded& p = project(static_cast<std::size_t>(state.range(0)));
  const auto names = sample(referenced(p.project.function_names, p.index->references_by_name), 20, 23);
  for (auto _ : state) {
    const auto ours = time_calls(kCalls, 1, [&](std::size_t i) {
      benchmark::DoNotOptimize(tl::find_references_by_name(*p.index, names[i % names.size()], std::nullopt));
    });
    double rg_ms = 0;
    // One ripgrep process per name, matching whole words and counting per file. Its start-up and
    // directory walk are part of the time, which is what a user without an index would wait for.
    for (const auto& n : names) rg_ms += run_quiet({"rg", "-w", "-c", n, p.project.root.string()});
    rg_ms /= static_cast<double>(names.size());
    state.counters["ours_p50_us"] = ours.p50 * 1e-3;
    state.counters["rg_mean_ms"] = rg_ms;
    // Milliseconds times 1e6 are nanoseconds: 20 ms against a median of 5,000 ns is a factor of
    // 4,000.
    state.counters["speedup"] = rg_ms * 1e6 / ours.p50;
  }
}

void BM_Implementations(benchmark::State& state) {
  Loaded& p = project(static_cast<std::size_t>(state.range(0)));
  // As many traits as types, whatever the size: a trait's answer has its
  // implementations, a type's its one trait.
  std::vector<std::string> names = sample(p.project.trait_names, 40, 4);
  const auto types = sample(p.project.type_names, 40, 5);
  names.insert(names.end(), types.begin(), types.end());
  for (auto _ : state) {
    // The 80 names are cycled, so 2,000 calls ask for each position 25 times.
    const auto t = time_calls(kCalls, 1, [&](std::size_t i) {
      benchmark::DoNotOptimize(tl::find_implementations(*p.index, names[i % names.size()], std::nullopt));
    });
    report(state, "", t);
  }
}

void BM_GetFileAndSelector(benchmark::State& state) {
  Loaded& p = project(static_cast<std::size_t>(state.range(0)));
  const auto paths = sample(p.project.paths, 1000, 3);
  std::vector<std::shared_ptr<const tl::IndexedFile>> files;
  // Fetched in advance, so the selector samples below do not include the file lookup.
  for (const auto& path : paths) files.push_back(tl::get_file(*p.index, path));
  for (auto _ : state) {
    // 20,000 calls in batches of 10 give 2,000 samples.
    const auto get = time_calls(20000, 10, [&](std::size_t i) {
      benchmark::DoNotOptimize(tl::get_file(*p.index, paths[i % paths.size()]));
    });
    const auto select = time_calls(20000, 10, [&](std::size_t i) {
      const auto& f = files[i % files.size()];
      // Files without symbols get a fixed name, which also avoids a remainder by zero. Otherwise
      // the call number picks the symbol, so different ones are tried.
      const auto& name = f->symbols.empty() ? std::string("none") : f->symbols[i % f->symbols.size()].name.str();
      benchmark::DoNotOptimize(tl::resolve_symbol_selector(f->symbols, name, std::nullopt, std::nullopt));
    });
    state.counters["get_file_p50_ns"] = get.p50;
    state.counters["get_file_p99_ns"] = get.p99;
    state.counters["selector_p50_ns"] = select.p50;
    state.counters["selector_p99_ns"] = select.p99;
  }
}

void BM_PathListings(benchmark::State& state) {
  Loaded& p = project(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The same call 50 times over. Only the median is reported, since p99 of so few samples would
    // be the slowest one.
    const auto prefix = time_calls(50, 1, [&](std::size_t) {
      benchmark::DoNotOptimize(tl::resolve_file_selector(*p.index, tl::PathPrefix{"src/m9"}));
    });
    const auto snap = time_calls(50, 1, [&](std::size_t) { benchmark::DoNotOptimize(tl::indexed_paths_snapshot(*p.index)); });
    state.counters["prefix_ms"] = prefix.p50 * 1e-6;
    state.counters["snapshot_ms"] = snap.p50 * 1e-6;
  }
}

void BM_Grouping(benchmark::State& state) {
  Loaded& p = project(static_cast<std::size_t>(state.range(0)));
  const auto names = sample(referenced(p.project.function_names, p.index->references_by_name), 200, 31);
  std::vector<std::vector<tl::ReferenceHit>> inputs;
  // The hits are looked up beforehand, so the samples contain the grouping alone.
  for (const auto& n : names) inputs.push_back(tl::find_references_by_name(*p.index, n, std::nullopt));
  for (auto _ : state) {
    const auto t = time_calls(kCalls, 1, [&](std::size_t i) {
      benchmark::DoNotOptimize(tl::group_references_by_file(*p.index, inputs[i % inputs.size()], 200));
    });
    report(state, "", t);
  }
}

// 5,000 references in one file of 1 MB.
void BM_GroupingOneBigFile(benchmark::State& state) {
  tl::LiveIndex idx = tl::new_empty_live_index();
  tl::IndexedFile f;
  // With its newline a line has 201 bytes, so the content passes 1,048,576 bytes after 5,217
  // lines.
  std::string line(200, 'x');
  line += "\n";
  while (f.content.size() < (1u << 20)) f.content += line;
  const std::uint32_t lines = static_cast<std::uint32_t>(f.content.size() / line.size());
  std::vector<tessarin::parsing::ReferenceRecord> refs;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    tessarin::parsing::ReferenceRecord r;
    r.name = "x";
    r.line_start = r.line_end = (i * 7919u) % lines;
    refs.push_back(r);
  }
  f.references = refs;
  tl::add_file_derived_entries(idx, "big.txt", std::move(f));
  // The file was moved into the index, so the hits must point at the records held there and not at
  // the local ones.
  const tl::IndexedFile* held = idx.file("big.txt");
  std::vector<tl::ReferenceHit> hits;
  for (std::size_t i = 0; i < held->references.size(); ++i)
    hits.push_back({tl::path_atom(idx, "big.txt"), held->references.pointer(i)});
  for (auto _ : state) {
    const auto t = time_calls(20, 1, [&](std::size_t) { benchmark::DoNotOptimize(tl::group_references_by_file(idx, hits, 5000)); });
    state.counters["p50_ms"] = t.p50 * 1e-6;
  }
}

// The Rust sources of the 10K project, joined: the qualified-usage rules are Rust's.
void BM_QualifiedUsageThroughput(benchmark::State& state) {
  // Takes no argument; the project is the one the 10,000-file benchmarks use.
  Loaded& p = project(10000);
  std::string text;
  std::vector<std::string> rust_files;
  for (const auto& path : p.project.paths) {
    if (!path.ends_with(".rs")) continue;
    // Joined in memory, so our side reads no files during the timing.
    text += p.index->file(path)->content;
    rust_files.push_back((p.project.root / path).string());
  }
  const std::string absent = "no_such_name";  // every byte is searched
  // File 0 is a Rust file, so its first function, f0_0, is defined in the text.
  const std::string present = p.project.function_names[0];
  for (auto _ : state) {
    const auto contains = time_calls(20, 1, [&](std::size_t) {
      benchmark::DoNotOptimize(tl::contains_qualified_occurrence(text, absent));
    });
    const auto scan = time_calls(5, 1, [&](std::size_t) { benchmark::DoNotOptimize(tl::scan_qualified_usages(text, present)); });
    // One thread and a fixed string keep the comparison close to a single-threaded search. The
    // files are named one by one, so ripgrep reads the same sources and has no directories to
    // walk.
    std::vector<std::string> rg = {"rg", "-j1", "-l", "-F", absent + "::"};
    rg.insert(rg.end(), rust_files.begin(), rust_files.end());
    double rg_ms = 0;
    // Adds a fifth of each run, which gives the mean of five.
    for (int i = 0; i < 5; ++i) rg_ms += run_quiet(rg) / 5;
    const double mb = static_cast<double>(text.size()) / 1e6;
    state.counters["MB"] = mb;
    // Megabytes to gigabytes over nanoseconds to seconds: 5 MB in 1 ms is 0.005 / 0.001 = 5 GB/s.
    state.counters["contains_GBps"] = mb / 1e3 / (contains.p50 * 1e-9);
    state.counters["contains_ms"] = contains.p50 * 1e-6;
    state.counters["rg_j1_lF_ms"] = rg_ms;
    state.counters["scan_MBps"] = mb / (scan.p50 * 1e-9);
  }
}

// What the two new maps cost: their memory against the index's, the pass
// that builds the reference maps against the whole load, and single-file
// updates with the maps full against the same updates with them emptied.
void BM_NewMapsCost(benchmark::State& state) {
  Loaded& p = project(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Builds a separate set of maps between two heap readings. by_name is emptied before the
    // second reading, so only what the others hold is counted.
    const std::size_t before = heap_in_use();
    auto maps = std::make_unique<tl::ReferenceMaps>(tl::build_reference_maps(p.index->files, p.index->path_atoms));
    maps->by_name = {};
    const std::size_t two_maps = heap_in_use() - before;
    // Released before the timings, so that this extra set does not take up memory beside them.
    maps.reset();
    // The same pass over records without qualified names and aliases, whose
    // two new maps stay empty: the difference is what the new maps add.
    tl::FileMap stripped;
    p.index->files.for_each([&](const std::string& path, const std::shared_ptr<const tl::IndexedFile>& f) {
      auto copy = std::make_shared<tl::IndexedFile>();
      std::vector<tessarin::parsing::ReferenceRecord> refs = f->references.to_vector();
      // Works on a copy of the records; those in the shared index keep their names.
      for (auto& r : refs) r.qualified_name.reset();
      copy->references = refs;
      stripped.set(path, std::move(copy));
    });
    // Three builds, of which the middle one is reported.
    const auto build = time_calls(3, 1, [&](std::size_t) {
      benchmark::DoNotOptimize(tl::build_reference_maps(p.index->files, p.index->path_atoms));
    });
    const auto build_stripped = time_calls(3, 1, [&](std::size_t) {
      benchmark::DoNotOptimize(tl::build_reference_maps(stripped, p.index->path_atoms));
    });
    // Takes the index by value, so the updates change a private one. The seed is set anew inside,
    // so both runs update the same files in the same order.
    auto updates = [&](tl::LiveIndex base) {
      std::mt19937 rng(9);
      return time_calls(300, 1, [&](std::size_t) {
        const auto& path = p.project.paths[rng() % p.project.paths.size()];
        // Copied from the untouched index and not from base, so a file drawn twice does not grow
        // by a second newline. The copy is inside the timing in both runs and does not favour
        // either.
        tl::IndexedFile copy = *p.index->file(path);
        copy.content += "\n";
        tl::add_file_derived_entries(base, path, std::move(copy));
      });
    };
    const auto with_maps = updates(tl::clone_live_index(*p.index));
    tl::LiveIndex without = tl::clone_live_index(*p.index);
    // Emptied after cloning, so the shared index keeps its maps. The updates may add entries
    // again, but start from empty maps.
    without.references_by_qualified_name = {};
    without.import_aliases_by_target = {};
    const auto without_maps = updates(std::move(without));
    state.counters["new_maps_MB"] = static_cast<double>(two_maps) / 1e6;
    state.counters["index_MB"] = static_cast<double>(p.index_bytes) / 1e6;
    state.counters["mem_pct"] = 100.0 * static_cast<double>(two_maps) / static_cast<double>(p.index_bytes);
    state.counters["ref_maps_build_ms"] = build.p50 * 1e-6;
    state.counters["new_maps_build_ms"] = (build.p50 - build_stripped.p50) * 1e-6;
    // Both sides are in milliseconds: 5 ms of extra build time in a 250 ms load is 2 percent.
    state.counters["load_pct"] = 100.0 * (build.p50 - build_stripped.p50) * 1e-6 / p.load_ms;
    state.counters["load_ms"] = p.load_ms;
    state.counters["update_p50_us"] = with_maps.p50 * 1e-3;
    state.counters["update_p50_emptied_us"] = without_maps.p50 * 1e-3;
  }
}

// Sampled targets; the 10 files with the most importing files report the
// cost per importing file; rg -l -w STEM runs over the same tree.
void BM_FileImporters(benchmark::State& state) {
  Loaded& p = project(static_cast<std::size_t>(state.range(0)));
  const auto targets = sample(p.project.paths, 200, 31);
  for (auto _ : state) {
    const auto t = time_calls(kCalls, 1, [&](std::size_t i) {
      benchmark::DoNotOptimize(tl::find_file_importers(*p.index, targets[i % targets.size()]));
    });
    report(state, "", t);
    std::vector<std::pair<std::size_t, std::string>> hubs;
    for (const auto& path : targets) {
      // Counts files and not hits, so a file with two matching imports counts once. Only the size
      // is read after the loop, so the views need not outlive the hits.
      std::set<std::string_view> files;
      for (const auto& h : tl::find_file_importers(*p.index, path)) files.insert(h.path);
      hubs.emplace_back(files.size(), path);
    }
    // Only the first ten places are sorted, so at least ten targets are needed.
    std::partial_sort(hubs.begin(), hubs.begin() + 10, hubs.end(), std::greater<>());
    double per_file_ns = 0;
    for (int k = 0; k < 10; ++k) {
      const auto h = time_calls(50, 1, [&](std::size_t) { benchmark::DoNotOptimize(tl::find_file_importers(*p.index, hubs[k].second)); });
      // Keeps the worst of the ten hubs. The divisor is at least 1, so a target without importers
      // does not divide by zero.
      per_file_ns = std::max(per_file_ns, h.p50 / static_cast<double>(std::max<std::size_t>(hubs[k].first, 1)));
    }
    // Uses the first ten sampled targets, not the hubs, because the figure is compared with the
    // median over the sample.
    double rg_ms = 0;
    for (int k = 0; k < 10; ++k)
      rg_ms += run_quiet({"rg", "-l", "-w", tl::file_stem_or_path(targets[k]), p.project.root.string()}) / 10;
    state.counters["hub_us_per_importing_file"] = per_file_ns * 1e-3;
    state.counters["rg_mean_ms"] = rg_ms;
    state.counters["speedup"] = rg_ms * 1e6 / t.p50;
  }
}

void BM_FileDependents(benchmark::State& state) {
  Loaded& p = project(static_cast<std::size_t>(state.range(0)));
  // A different seed from the importer benchmark, so the targets are another selection.
  const auto targets = sample(p.project.paths, 200, 37);
  for (auto _ : state) {
    report(state, "", time_calls(kCalls, 1, [&](std::size_t i) {
             benchmark::DoNotOptimize(tl::collect_file_dependents(*p.index, targets[i % targets.size()]));
           }));
  }
}

// Sampled definitions, by the file that defines them; rg -n -w NAME beside.
void BM_ContextBundleAndTrace(benchmark::State& state) {
  Loaded& p = project(static_cast<std::size_t>(state.range(0)));
  std::vector<std::pair<std::string, std::string>> defs;  // path, name
  for (const auto& path : sample(p.project.paths, 200, 41)) {
    const tl::IndexedFile* f = p.index->file(path);
    // Takes the middle symbol, for example index 3 of 7, to avoid favouring whatever comes first
    // in a file. Files without symbols are left out, so there may be fewer than 200 definitions.
    if (f != nullptr && !f->symbols.empty()) defs.emplace_back(path, f->symbols[f->symbols.size() / 2].name);
  }
  for (auto _ : state) {
    const auto bundle = time_calls(kCalls, 1, [&](std::size_t i) {
      const auto& [path, name] = defs[i % defs.size()];
      benchmark::DoNotOptimize(tl::build_context_bundle(*p.index, path, name, std::nullopt, std::nullopt));
    });
    // The same call numbers select the same definitions as above, so the two sets of figures are
    // comparable.
    const auto trace = time_calls(kCalls, 1, [&](std::size_t i) {
      const auto& [path, name] = defs[i % defs.size()];
      benchmark::DoNotOptimize(tl::build_symbol_trace(*p.index, path, name, std::nullopt, std::nullopt, std::nullopt));
    });
    double rg_ms = 0;
    // Mean over the first ten definitions, searching by name alone, while the index calls also get
    // the path.
    for (int k = 0; k < 10; ++k) rg_ms += run_quiet({"rg", "-n", "-w", defs[k].second, p.project.root.string()}) / 10;
    report(state, "bundle_", bundle);
    report(state, "trace_", trace);
    state.counters["rg_mean_ms"] = rg_ms;
    state.counters["bundle_speedup"] = rg_ms * 1e6 / bundle.p50;
  }
}

}  // namespace

// One iteration, here and below, because the bodies repeat their calls themselves and report
// through counters; the time the library prints covers the whole body, ripgrep runs included. The
// product gives four cases: two sizes, each with plain and with qualified names.
BENCHMARK(BM_ReferencesByName)->ArgsProduct({{1000, 10000}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TopNames)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgainstRipgrep)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Implementations)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetFileAndSelector)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathListings)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Grouping)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupingOneBigFile)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QualifiedUsageThroughput)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewMapsCost)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileImporters)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileDependents)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextBundleAndTrace)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
