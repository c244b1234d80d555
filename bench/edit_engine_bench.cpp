// The edit engine over generated projects of 1,000 and 10,000 Rust files of
// about 10 KB (from the corpus templates), written under the build folder:
// one replace end to end (resolve, text operation, guarded tee write with
// fsync, re-index, publish), the write step alone, a bare write+fsync+rename
// of the same bytes, and in the same run `sed -i` and `perl -pi -e` making
// the same change to the same file followed by `sync FILE`. Also resolution
// among 2,000 symbols and a text operation on 1 MB.
// Per-iteration times are reported as p50_ms and p99_ms counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corpus.h"
#include "live_index/build/load.h"
#include "live_index/version/file_lookup.h"
#include "platform/platform.h"
#include "spawn.h"
#include "tools/edit/apply/target.h"
#include "tools/edit/apply/text_ops.h"
#include "tools/edit/apply/write.h"

namespace fs = std::filesystem;
using namespace tessarin;
using namespace tessarin::tools::edit;

namespace {

const bench::Template& rust_template() {
  for (const auto& t : bench::kTemplates) {
    if (t.language == parsing::LanguageId::Rust) return t;
  }
  return bench::kTemplates[0];
}

std::string file_text(std::size_t file) {
  std::string out;
  const std::string unit = rust_template().unit;
  for (std::size_t n = 0; out.size() < 10000; ++n) bench::append_unit(out, unit, fmt::format("{}_{}", file, n));
  return out;
}

fs::path build_folder() {
  auto exe = platform::current_exe();
  return exe ? exe->parent_path() : fs::current_path();
}

struct Project {
  fs::path root;
  std::shared_ptr<live_index::SharedIndex> shared;
};

Project& project(std::size_t files) {
  static std::map<std::size_t, Project> made;
  auto it = made.find(files);
  if (it != made.end()) return it->second;
  const fs::path root = build_folder() / fmt::format("edit-bench-{}", files);
  if (!fs::exists(root / ".complete")) {
    fs::remove_all(root);
    for (std::size_t i = 0; i < files; ++i) {
      const fs::path p = root / fmt::format("pkg{}/file{}.rs", i % 40, i);
      fs::create_directories(p.parent_path());
      std::ofstream(p) << file_text(i);
    }
    fs::create_directories(root / ".git");  // a tee root marker
    std::ofstream(root / ".complete") << "ok";
  }
  auto loaded = live_index::load_project(root);
  if (!loaded) std::abort();
  return made.emplace(files, Project{root, *loaded}).first->second;
}

void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

template <typename F>
double time_ms(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

const std::string kPath = "pkg7/file7.rs";

// Resolve, replace the body of `new`, guarded write with tee, fsync, re-index, publish.
void BM_SingleReplaceEndToEnd(benchmark::State& state) {
  Project& p = project(static_cast<std::size_t>(state.range(0)));
  std::vector<double> ms;
  std::size_t round = 0;
  for (auto _ : state) {
    ms.push_back(time_ms([&] {
      const auto index = live_index::load_live_index(*p.shared);
      const auto file = live_index::get_file(*index, kPath);
      std::uint32_t line = 0;  // the first `new`, named by its line as an agent would
      for (const auto& sym : file->symbols) {
        if (sym.name == "new") {
          line = sym.line_start + 1;
          break;
        }
      }
      auto target = resolve_symbol_for_edit(*file, "new", std::nullopt, line);
      if (!target) std::abort();
      const std::string body = fmt::format(
          "pub fn new(id: u64) -> Self {{ Self {{ id: id + {}, name: format!(\"i{{}}\", id) }} }}", round++ % 2);
      const bool crlf = detect_crlf_style(file->content);
      const auto replaced = replace_symbol_text(file->content, target->symbol, body, crlf);
      live_index::WriteRouteRequest request{kPath, p.root / kPath, p.root, std::nullopt};
      auto written = route_and_write(*p.shared, request, replaced.content, file->content, file->language);
      if (!written) std::abort();
    }));
  }
  report(state, ms);
}
BENCHMARK(BM_SingleReplaceEndToEnd)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(200);

// The write step alone (guard, tee, write, fsync, rename).
void BM_WriteStep(benchmark::State& state) {
  Project& p = project(1000);
  const fs::path target = p.root / kPath;
  const std::string a = file_text(7), b = a + "\n";
  WriteGuard guard{p.root, p.root, std::nullopt, kPath};
  std::vector<double> ms;
  std::size_t round = 0;
  for (auto _ : state) {
    ms.push_back(time_ms([&] {
      if (!atomic_write_with_tee(target, (round++ % 2) != 0 ? a : b, guard)) std::abort();
    }));
  }
  report(state, ms);
}
BENCHMARK(BM_WriteStep)->Unit(benchmark::kMillisecond)->Iterations(200);

// A bare write+fsync+rename of the same bytes.
void BM_BareWriteFsyncRename(benchmark::State& state) {
  Project& p = project(1000);
  const fs::path target = p.root / kPath;
  const std::string a = file_text(7), b = a + "\n";
  std::vector<double> ms;
  std::size_t round = 0;
  for (auto _ : state) {
    ms.push_back(time_ms([&] {
      if (!platform::atomic_replace_file(target, (round++ % 2) != 0 ? a : b)) std::abort();
    }));
  }
  report(state, ms);
}
BENCHMARK(BM_BareWriteFsyncRename)->Unit(benchmark::kMillisecond)->Iterations(200);

// The same change made by `sed -i` or `perl -pi -e`, then `sync FILE`.
void run_tool(benchmark::State& state, const char* tool) {
  Project& p = project(1000);
  const std::string target = (p.root / kPath).string();
  std::vector<double> ms;
  std::size_t round = 0;
  for (auto _ : state) {
    const std::string expr = (round++ % 2) != 0 ? "s/id: id + 0,/id: id + 1,/" : "s/id: id + 1,/id: id + 0,/";
    ms.push_back(time_ms([&] {
      if (std::string(tool) == "sed") {
        bench::run_to_end({"sed", "-i", expr, target});
      } else {
        bench::run_to_end({"perl", "-pi", "-e", expr, target});
      }
      bench::run_to_end({"sync", target});
    }));
  }
  report(state, ms);
}
void BM_SedInPlaceAndSync(benchmark::State& state) { run_tool(state, "sed"); }
void BM_PerlInPlaceAndSync(benchmark::State& state) { run_tool(state, "perl"); }
BENCHMARK(BM_SedInPlaceAndSync)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_PerlInPlaceAndSync)->Unit(benchmark::kMillisecond)->Iterations(200);

live_index::IndexedFile many_symbols() {
  live_index::IndexedFile f;
  for (std::uint32_t i = 0; i < 2000; ++i) {
    parsing::SymbolRecord s;
    s.name = fmt::format("handle_request_{}", i);
    s.line_start = i;
    s.byte_start = i * 40;
    s.byte_end = i * 40 + 30;
    f.symbols.push_back(s);
  }
  return f;
}

void BM_ResolveAmong2000(benchmark::State& state) {
  static const live_index::IndexedFile f = many_symbols();
  const std::string name = state.range(0) != 0 ? "handle_request_1500" : "handle_requets_1500x";
  for (auto _ : state) benchmark::DoNotOptimize(resolve_symbol_for_edit(f, name, std::nullopt, std::nullopt));
}
BENCHMARK(BM_ResolveAmong2000)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_TextOpOn1MB(benchmark::State& state) {
  std::string content;
  while (content.size() < (1u << 20)) content += file_text(content.size());
  parsing::SymbolRecord s;
  s.byte_start = static_cast<std::uint32_t>(content.size() / 2);
  s.byte_start = static_cast<std::uint32_t>(content.rfind('\n', s.byte_start) + 1);
  s.byte_end = static_cast<std::uint32_t>(content.find('\n', s.byte_start));
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(replace_symbol_text(content, s, "fn x() {}", false));
        break;
      case 1:
        benchmark::DoNotOptimize(insert_after_symbol(content, s.byte_start, s.byte_end, "fn x() {}", false));
        break;
      default:
        benchmark::DoNotOptimize(delete_symbol_text(content, s, false));
    }
  }
}
BENCHMARK(BM_TextOpOn1MB)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
