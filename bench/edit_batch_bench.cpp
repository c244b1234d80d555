// The batch engines over generated projects of 1,000 and 10,000 Rust files
// (corpus templates, about 2 KB each, written under the build folder), with
// the comparison tools run on a copy of the same tree in the same run:
// - batch_edit of 100 mixed edits over 20 files, dry and real, beside the
//   same 100 edits one by one through the single-edit path and `perl -pi -e`
//   making 100 substitutions in those files;
// - batch_insert of a 3-line block before 200 symbols in 50 files, beside the
//   200 inserts one by one;
// - a rename of a name used in 1,000 files (100 in the 1K project), dry and
//   real, beside `git grep -l -w NAME` and `git grep -l -w NAME | xargs sed
//   -i`, and 1,000 bare write+fsync+rename of the files' bytes.
// Per-iteration times are reported as p50_ms and p99_ms counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
#include "tools/edit/apply/batch_edit.h"
#include "tools/edit/apply/batch_insert.h"
#include "tools/edit/apply/batch_rename.h"
#include "tools/edit/apply/target.h"
#include "tools/edit/apply/text_ops.h"
#include "tools/edit/apply/write.h"

namespace fs = std::filesystem;
using namespace tessarin;
using namespace tessarin::tools;
using namespace tessarin::tools::edit;

namespace {

const bench::Template& rust_template() {
  for (const auto& t : bench::kTemplates) {
    if (t.language == parsing::LanguageId::Rust) return t;
  }
  return bench::kTemplates[0];
}

// File i: template units, and for the first `users` files a caller of the
// shared name (file 0 defines it).
std::string file_text(std::size_t file, std::size_t users) {
  std::string out;
  const std::string unit = rust_template().unit;
  for (std::size_t n = 0; out.size() < 2000; ++n) bench::append_unit(out, unit, fmt::format("{}_{}", file, n));
  if (file == 0) out += "pub fn shared_helper(x: i32) -> i32 { x + 1 }\n";
  if (file < users) out += fmt::format("pub fn use_{}() -> i32 {{ shared_helper({}) }}\n", file, file);
  return out;
}

fs::path build_folder() {
  auto exe = platform::current_exe();
  return exe ? exe->parent_path() : fs::current_path();
}

std::string rel(std::size_t i) { return fmt::format("pkg{}/file{}.rs", i % 40, i); }

struct Project {
  fs::path root;
  fs::path copy;  // the comparison tools' tree
  std::size_t users = 0;
  std::shared_ptr<live_index::SharedIndex> shared;
};

Project& project(std::size_t files) {
  static std::map<std::size_t, Project> made;
  auto it = made.find(files);
  if (it != made.end()) return it->second;
  const std::size_t users = files >= 10000 ? 1000 : 100;
  const fs::path root = build_folder() / fmt::format("edit-batch-bench-{}", files);
  const fs::path copy = build_folder() / fmt::format("edit-batch-bench-{}-copy", files);
  fs::remove_all(root);
  fs::remove_all(copy);
  for (std::size_t i = 0; i < files; ++i) {
    for (const fs::path& base : {root, copy}) {
      const fs::path p = base / rel(i);
      fs::create_directories(p.parent_path());
      std::ofstream(p) << file_text(i, users);
    }
  }
  fs::create_directories(root / ".git");  // a tee root marker
  auto loaded = live_index::load_project(root);
  if (!loaded) std::abort();
  return made.emplace(files, Project{root, copy, users, *loaded}).first->second;
}

[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "{}\n", why);
  std::abort();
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

// 100 mixed edits over files 20..39: per file a replace, two edits within,
// an insert before and an insert after, each naming its own symbol. Even
// rounds change the values, odd rounds change them back.
std::vector<SingleEdit> mixed_edits(std::size_t round) {
  std::vector<SingleEdit> out;
  const bool back = round % 2 != 0;
  for (std::size_t f = 20; f < 40; ++f) {
    auto edit = [&](std::string name, EditOperation op) {
      SingleEdit e;
      e.path = rel(f);
      e.name = std::move(name);
      e.operation = std::move(op);
      out.push_back(std::move(e));
    };
    edit(fmt::format("m{}_0", f),
         {EditOperation::Type::Replace,
          fmt::format("mod m{}_0 {{ pub fn helper(x: i32) -> i32 {{ x + {} }} }}", f, back ? 1 : 2)});
    edit(fmt::format("LIMIT_{}_1", f),
         {EditOperation::Type::EditWithin, "", "", back ? "= 17" : "= 16", back ? "= 16" : "= 17"});
    edit(fmt::format("m{}_2", f),
         {EditOperation::Type::EditWithin, "", "", back ? "x + 2" : "x + 1", back ? "x + 1" : "x + 2"});
    edit(fmt::format("LIMIT_{}_3", f), {EditOperation::Type::InsertBefore, "", "// before"});
    edit(fmt::format("m{}_3", f), {EditOperation::Type::InsertAfter, "", "// after"});
  }
  return out;
}

void BM_BatchEdit(benchmark::State& state) {
  Project& p = project(static_cast<std::size_t>(state.range(0)));
  const bool dry = state.range(1) != 0;
  std::vector<double> ms;
  std::size_t round = 0;
  for (auto _ : state) {
    const auto edits = mixed_edits(dry ? 0 : round++);
    ms.push_back(time_ms([&] {
      auto r = apply_batch_edit(*p.shared, p.root, edits, dry, std::nullopt);
      if (!r) fail(r.error().message());
    }));
  }
  report(state, ms);
}
BENCHMARK(BM_BatchEdit)->ArgsProduct({{1000, 10000}, {1, 0}})->Unit(benchmark::kMillisecond)->Iterations(30);

// The same 100 edits one at a time: resolve against the current version,
// the single edit's text operation, one guarded write and re-index each.
void BM_EditsOneByOne(benchmark::State& state) {
  Project& p = project(static_cast<std::size_t>(state.range(0)));
  std::vector<double> ms;
  std::size_t round = 0;
  for (auto _ : state) {
    const auto edits = mixed_edits(round++);
    ms.push_back(time_ms([&] {
      for (const auto& e : edits) {
        const auto file = live_index::get_file(*live_index::load_live_index(*p.shared), e.path);
        auto t = resolve_symbol_for_edit(*file, e.name, std::nullopt, std::nullopt);
        if (!t) fail(t.error().message());
        const bool crlf = detect_crlf_style(file->content);
        const auto& s = t->symbol;
        std::string text;
        switch (e.operation.type) {
          case EditOperation::Type::Replace:
            text = replace_symbol_text(file->content, s, e.operation.new_body, crlf).content;
            break;
          case EditOperation::Type::EditWithin: {
            text = file->content;
            const std::size_t at = text.find(e.operation.old_text, s.byte_start);
            text.replace(at, e.operation.old_text.size(), e.operation.new_text);
            break;
          }
          case EditOperation::Type::InsertBefore:
            text = insert_before_symbol(file->content, s, e.operation.content, crlf);
            break;
          default:
            text = insert_after_symbol(file->content, s.byte_start, s.byte_end, e.operation.content, crlf);
        }
        live_index::WriteRouteRequest request{e.path, p.root / e.path, p.root, std::nullopt};
        if (!route_and_write(*p.shared, request, text, file->content, file->language)) std::abort();
      }
    }));
  }
  report(state, ms);
}
BENCHMARK(BM_EditsOneByOne)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10);

// `perl -pi -e` making 100 substitutions in the 20 files of the copy (five
// per file, one expression), then `sync` of those files.
void BM_PerlSubstitutions(benchmark::State& state) {
  Project& p = project(static_cast<std::size_t>(state.range(0)));
  std::vector<double> ms;
  std::size_t round = 0;
  for (auto _ : state) {
    const bool flip = round++ % 2 != 0;
    std::vector<std::string> args{"perl", "-pi", "-e",
                                  flip ? "s/LIMIT_(\\d+)_([0-4]): usize = 16/LIMIT_$1_$2: usize = 17/"
                                       : "s/LIMIT_(\\d+)_([0-4]): usize = 17/LIMIT_$1_$2: usize = 16/"};
    std::vector<std::string> sync{"sync"};
    for (std::size_t f = 20; f < 40; ++f) {
      args.push_back((p.copy / rel(f)).string());
      sync.push_back((p.copy / rel(f)).string());
    }
    ms.push_back(time_ms([&] {
      bench::run_to_end(args);
      bench::run_to_end(sync);
    }));
  }
  report(state, ms);
}
BENCHMARK(BM_PerlSubstitutions)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(30);

// 200 targets in files 100..149: four symbols each.
std::vector<InsertTarget> insert_targets() {
  std::vector<InsertTarget> out;
  for (std::size_t f = 100; f < 150; ++f) {
    for (std::size_t n = 0; n < 4; ++n) {
      out.push_back(InsertTarget{rel(f), fmt::format("LIMIT_{}_{}", f, n), std::nullopt, std::nullopt, std::nullopt});
    }
  }
  return out;
}

void BM_BatchInsert(benchmark::State& state) {
  Project& p = project(static_cast<std::size_t>(state.range(0)));
  const auto targets = insert_targets();
  std::vector<double> ms;
  for (auto _ : state) {
    ms.push_back(time_ms([&] {
      auto r = apply_batch_insert(*p.shared, p.root, "// one\n// two\n// three", InsertPosition::Before, targets, false,
                                  std::nullopt);
      if (!r) fail(r.error().message());
    }));
  }
  report(state, ms);
}
BENCHMARK(BM_BatchInsert)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_InsertsOneByOne(benchmark::State& state) {
  Project& p = project(static_cast<std::size_t>(state.range(0)));
  const auto targets = insert_targets();
  std::vector<double> ms;
  for (auto _ : state) {
    ms.push_back(time_ms([&] {
      for (const auto& t : targets) {
        const auto file = live_index::get_file(*live_index::load_live_index(*p.shared), t.path);
        auto r = resolve_symbol_for_edit(*file, t.name, std::nullopt, std::nullopt);
        if (!r) std::abort();
        const std::string text =
            insert_before_symbol(file->content, r->symbol, "// one\n// two\n// three", detect_crlf_style(file->content));
        live_index::WriteRouteRequest request{t.path, p.root / t.path, p.root, std::nullopt};
        if (!route_and_write(*p.shared, request, text, file->content, file->language)) std::abort();
      }
    }));
  }
  report(state, ms);
}
BENCHMARK(BM_InsertsOneByOne)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// shared_helper → shared_helper_x and back, so every real run renames.
void BM_Rename(benchmark::State& state) {
  Project& p = project(static_cast<std::size_t>(state.range(0)));
  const bool dry = state.range(1) != 0;
  std::vector<double> ms;
  std::size_t round = 0;
  for (auto _ : state) {
    const bool forth = dry || round++ % 2 == 0;
    BatchRenameInput in;
    in.path = rel(0);
    in.name = forth ? "shared_helper" : "shared_helper_x";
    in.new_name = forth ? "shared_helper_x" : "shared_helper";
    in.dry_run = dry;
    ms.push_back(time_ms([&] {
      auto r = apply_batch_rename(*p.shared, p.root, in);
      if (!r) fail(r.error().message());
    }));
  }
  if (!dry && round % 2 != 0) {
    BatchRenameInput back;
    back.path = rel(0);
    back.name = "shared_helper_x";
    back.new_name = "shared_helper";
    (void)apply_batch_rename(*p.shared, p.root, back);
  }
  state.counters["files"] = static_cast<double>(p.users);
  report(state, ms);
}
BENCHMARK(BM_Rename)->ArgsProduct({{1000, 10000}, {1, 0}})->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_GitGrepFiles(benchmark::State& state) {
  Project& p = project(static_cast<std::size_t>(state.range(0)));
  const std::string copy = p.copy.string();
  std::vector<double> ms;
  for (auto _ : state) {
    ms.push_back(time_ms([&] {
      bench::run_to_end({"git", "grep", "--no-index", "-l", "-w", "shared_helper"}, {nullptr, false, copy.c_str()});
    }));
  }
  report(state, ms);
}
BENCHMARK(BM_GitGrepFiles)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10);

// git grep -l -w NAME | xargs sed -i 's/\bNAME\b/NEW/g', and back.
void BM_GitGrepXargsSed(benchmark::State& state) {
  Project& p = project(static_cast<std::size_t>(state.range(0)));
  const std::string copy = p.copy.string();
  std::vector<double> ms;
  std::size_t round = 0;
  for (auto _ : state) {
    const bool forth = round++ % 2 == 0;
    const std::string from = forth ? "shared_helper" : "shared_helper_x";
    const std::string to = forth ? "shared_helper_x" : "shared_helper";
    const std::string cmd = fmt::format("git grep --no-index -l -w {} | xargs sed -i 's/\\b{}\\b/{}/g'", from, from, to);
    ms.push_back(time_ms([&] { bench::run_to_end({"sh", "-c", cmd}, {nullptr, false, copy.c_str()}); }));
  }
  if (round % 2 != 0) {
    bench::run_to_end({"sh", "-c", "git grep --no-index -l -w shared_helper_x | xargs sed -i 's/\\bshared_helper_x\\b/shared_helper/g'"},
                      {nullptr, false, copy.c_str()});
  }
  report(state, ms);
}
BENCHMARK(BM_GitGrepXargsSed)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(6);

// The write floor of a real rename: a bare write+fsync+rename of every
// renamed file's bytes (in the copy).
void BM_BareWritesOfRenamedFiles(benchmark::State& state) {
  Project& p = project(static_cast<std::size_t>(state.range(0)));
  std::vector<std::pair<fs::path, std::string>> files;
  for (std::size_t i = 0; i < p.users; ++i) files.emplace_back(p.copy / rel(i), file_text(i, p.users));
  std::vector<double> ms;
  for (auto _ : state) {
    ms.push_back(time_ms([&] {
      for (const auto& [path, bytes] : files) {
        if (!platform::atomic_replace_file(path, bytes)) std::abort();
      }
    }));
  }
  state.counters["files"] = static_cast<double>(p.users);
  report(state, ms);
}
BENCHMARK(BM_BareWritesOfRenamedFiles)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
