// Hostile files through per-file indexing, one run each: the time, the peak
// of live heap bytes during the run and that peak over the file's size.
// Target: no file of at most 1 MiB over 2 s or over 16x its size.
// Counters: bytes (file size), peak (heap bytes), peak_x (peak / bytes) and
// state (0 parsed, 1 partial, 2 failed). Run one case per process with
// --benchmark_filter when a case may need gigabytes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "corpus.h"
#include "live_index/build/file_indexing.h"
#include "parsing/model.h"

// Live heap bytes, counted by wrapping the C allocator (operator new uses
// it). Sanitizer builds own the allocator, so there the counters stay 0.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TESSARIN_COUNT_HEAP 1
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}
#endif

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

[[maybe_unused]] void note_alloc(void* p) {
  if (p == nullptr) return;
  std::int64_t now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

[[maybe_unused]] void note_free(void* p) {
  if (p != nullptr) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

#ifdef TESSARIN_COUNT_HEAP
extern "C" {
void* malloc(std::size_t n) {
  void* p = __libc_malloc(n);
  note_alloc(p);
  return p;
}
void* calloc(std::size_t n, std::size_t size) {
  void* p = __libc_calloc(n, size);
  note_alloc(p);
  return p;
}
void* realloc(void* old, std::size_t n) {
  note_free(old);
  void* p = __libc_realloc(old, n);
  // A failed realloc keeps the old block.
  note_alloc(p == nullptr && n != 0 ? old : p);
  return p;
}
void free(void* p) {
  note_free(p);
  __libc_free(p);
}
void* memalign(std::size_t align, std::size_t n) {
  void* p = __libc_memalign(align, n);
  note_alloc(p);
  return p;
}
void* aligned_alloc(std::size_t align, std::size_t n) { return memalign(align, n); }
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  void* p = memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t n) { return memalign(4096, n); }
void* pvalloc(std::size_t n) { return memalign(4096, (n + 4095) & ~std::size_t{4095}); }
}
#endif

namespace {

using tessarin::parsing::LanguageId;

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// `count` items, item(i) each, joined by `sep`.
std::string join_n(std::size_t count, std::string_view sep, const std::function<std::string(std::size_t)>& item) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += sep;
    out += item(i);
  }
  return out;
}

std::string python_with_utf16_tail() {
  std::string head = tessarin::bench::corpus_for(tessarin::bench::kTemplates[1]);
  head.resize(head.rfind("\n\n", 10'600) + 2);
  // Python saved as UTF-16LE behind a byte order mark and appended, as
  // when two files are concatenated.
  std::string tail = "\xFF\xFE";
  for (std::size_t i = 0; tail.size() < 133'000; ++i) {
    for (char c : fmt::format("s{} = \"abc{}\" + 'de' + f'{{x}}'\n", i, i)) {
      tail += c;
      tail += '\0';
    }
  }
  return head + tail;
}

std::string rust_nested_use_tree() {
  std::string out = "use ";
  for (int i = 0; i < 30'000; ++i) out += fmt::format("m{}::{{", i);
  out += "Leaf";
  out += std::string(30'000, '}');
  out += ";\n";
  return out;
}

// A leaf at every level: each path repeats the prefix of its level.
std::string rust_use_tree_leaf_per_level() {
  std::string out = "use r::{";
  for (int i = 0; i < 10'000; ++i) out += fmt::format("a{}, m{}::{{", i, i);
  out += "z";
  out += std::string(10'001, '}');
  out += ";\n";
  return out;
}

// Ordinary code of a language, cut to `bytes`: the grammar's own share of
// the peak, for the hostile rows of the same language to be read against.
std::string clean(LanguageId language, std::size_t bytes) {
  for (const auto& t : tessarin::bench::kTemplates) {
    if (t.language != language) continue;
    std::string text = tessarin::bench::corpus_for(t);
    // Cut where a unit starts, so the text stays whole.
    std::string_view unit = t.unit;
    text.resize(text.rfind(unit.substr(0, unit.find('~')), bytes));
    return text;
  }
  return {};
}

const std::string kBigString(100'000, 'x');

struct Case {
  const char* name;
  LanguageId language;
  std::function<std::string()> make;
};

const Case kCases[] = {
    {"clean_python_140k", LanguageId::Python, [] { return clean(LanguageId::Python, 140'000); }},
    {"clean_html_190k", LanguageId::Html, [] { return clean(LanguageId::Html, 190'000); }},
    {"clean_perl_50k", LanguageId::Perl, [] { return clean(LanguageId::Perl, 50'000); }},
    {"clean_rust_190k", LanguageId::Rust, [] { return clean(LanguageId::Rust, 190'000); }},
    {"python_utf16_tail", LanguageId::Python, python_with_utf16_tail},
    {"html_50000_nested_div", LanguageId::Html, [] { return repeat("<div>", 50'000); }},
    {"html_2500_nested_elements", LanguageId::Html,
     [] { return repeat("<div>", 2'500) + repeat("</div>", 2'500); }},
    {"perl_50000_brackets", LanguageId::Perl, [] { return "my $x = " + std::string(50'000, '[') + ";\n"; }},
    {"rust_30000_level_use_tree", LanguageId::Rust, rust_nested_use_tree},
    {"rust_10000_level_use_tree_leaf_per_level", LanguageId::Rust, rust_use_tree_leaf_per_level},
    {"yaml_100k_string_aliased_20000x", LanguageId::Yaml,
     [] { return "base: &big " + kBigString + "\nlist:\n" + repeat("  - *big\n", 20'000); }},
    {"markdown_100k_title_20000_subheadings", LanguageId::Markdown,
     [] { return "# " + kBigString + "\n\n" + join_n(20'000, "", [](std::size_t i) { return fmt::format("## s{}\n", i); }); }},
    {"json_100k_key_over_10000_keys", LanguageId::Json,
     [] {
       return "{\"" + kBigString + "\": {" +
              join_n(10'000, ",", [](std::size_t i) { return fmt::format("\"k{}\":1", i); }) + "}}";
     }},
    {"toml_100k_key_over_10000_keys", LanguageId::Toml,
     [] {
       return "[" + kBigString + "]\n" + join_n(10'000, "", [](std::size_t i) { return fmt::format("k{} = 1\n", i); });
     }},
    {"toml_70000_keys", LanguageId::Toml,
     [] { return join_n(70'000, "", [](std::size_t i) { return fmt::format("k{} = {}\n", i, i); }); }},
    {"toml_90000_headers", LanguageId::Toml,
     [] { return join_n(90'000, "", [](std::size_t i) { return fmt::format("[t{}]\n", i); }); }},
    {"yaml_60000_keys_one_flow_line", LanguageId::Yaml,
     [] { return "{" + join_n(60'000, ", ", [](std::size_t i) { return fmt::format("k{}: {}", i, i); }) + "}\n"; }},
    {"json_40000_small_objects", LanguageId::Json,
     [] {
       return "[" + join_n(40'000, ",", [](std::size_t i) { return fmt::format("{{\"id\":{},\"v\":\"x\"}}", i); }) +
              "]";
     }},
};

void run_case(benchmark::State& state, const Case& c) {
  const std::string content = c.make();
  tessarin::live_index::FileIndexResult last;
  std::int64_t peak = 0;
  for (auto _ : state) {
    std::int64_t base = g_live.load();
    g_peak.store(base);
    last = tessarin::live_index::index_file_content(c.name, content, c.language, {});
    peak = g_peak.load() - base;
    benchmark::DoNotOptimize(last.symbols.data());
  }
  state.counters["bytes"] = static_cast<double>(content.size());
  state.counters["peak"] = static_cast<double>(peak);
  state.counters["peak_x"] = static_cast<double>(peak) / static_cast<double>(content.size());
  state.counters["state"] = static_cast<double>(last.parse_status.state);
  state.SetLabel(last.parse_status.message.substr(0, 60));
}

const int kRegistered = [] {
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark((std::string("worst/") + c.name).c_str(),
                                 [&c](benchmark::State& s) { run_case(s, c); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
