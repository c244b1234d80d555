#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "extract_testkit.h"
#include "parsing/parse.h"
#include "parsing/parse_arena.h"
#include "parsing/reparse_scope.h"

namespace tessarin::parsing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Source {
  std::string path;
  std::string text;
  LanguageId language;
};

// Real code of many languages: this repository's sources (a slice of the
// C++ ones) and fixtures, headers read both ways and invalid UTF-8 among them.
const std::vector<Source>& corpus() {
  static const std::vector<Source> files = [] {
    std::vector<Source> out;
    std::size_t nth = 0;
    for (const char* dir : {"src", "tests/fixtures"}) {
      std::vector<fs::path> paths;
      for (const auto& e : fs::recursive_directory_iterator(fs::path(TESSARIN_SOURCE_DIR) / dir)) {
        if (e.is_regular_file() && !e.path().extension().empty()) paths.push_back(e.path());
      }
      std::sort(paths.begin(), paths.end());
      for (const auto& p : paths) {
        auto lang = language_from_extension(p.extension().string().substr(1));
        if (!lang || is_config_language(*lang)) continue;
        if ((*lang == LanguageId::Cpp || *lang == LanguageId::C) && nth++ % 8 != 0) continue;
        std::ifstream in(p, std::ios::binary);
        std::stringstream buf;
        buf << in.rdbuf();
        out.push_back({fs::relative(p, TESSARIN_SOURCE_DIR).string(), buf.str(), *lang});
      }
    }
    return out;
  }();
  return files;
}

// Every source over 20 KB, from the whole tree rather than the slice, so
// that adding a file elsewhere never leaves the corpus without large ones.
std::vector<Source> large_sources() {
  std::vector<Source> out;
  for (const char* dir : {"src", "tests/fixtures"}) {
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(TESSARIN_SOURCE_DIR) / dir)) {
      if (e.is_regular_file() && !e.path().extension().empty() && e.file_size() > 20'000) paths.push_back(e.path());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      auto lang = language_from_extension(p.extension().string().substr(1));
      if (!lang || is_config_language(*lang)) continue;
      std::ifstream in(p, std::ios::binary);
      std::stringstream buf;
      buf << in.rdbuf();
      out.push_back({fs::relative(p, TESSARIN_SOURCE_DIR).string(), buf.str(), *lang});
    }
  }
  return out;
}

struct Outcome {
  ParsedFile parsed;
  std::string error;
  LanguageId language;
};

Outcome parse(const Source& s, std::chrono::nanoseconds budget = kParseBudget) {
  LanguageId lang = s.language;
  auto r = parse_file_bytes(s.path, s.text, lang, budget);
  if (!r.ok()) return {ParsedFile{}, r.error().message(), lang};
  return {std::move(*r), std::string(), lang};
}

void expect_same(const Outcome& got, const Outcome& want) {
  ASSERT_EQ(got.error, want.error);
  EXPECT_EQ(got.language, want.language);
  testkit::expect_same_extraction(got.parsed, want.parsed);
}

std::vector<Outcome> parse_on_heap(const std::vector<Source>& files) {
  std::vector<Outcome> out;
  for (const auto& s : files) out.push_back(parse(s));
  return out;
}

// Every file parsed in an arena, on four threads at once (each thread's
// arena parks between files and serves the next), gives what the heap gives.
// Under the sanitizers an arena block used after its file, or freed to the
// heap, is reported.
TEST(ParseArena, ParsesOnManyThreadsGiveWhatTheHeapGives) {
  const auto& files = corpus();
  ASSERT_GT(files.size(), 60u);
  const std::vector<Outcome> want = parse_on_heap(files);
  std::vector<Outcome> got(files.size());
  {
    LoadParseArenas arenas;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < files.size(); i += 4) got[i] = parse(files[i]);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_GT(parse_arena_mapped_bytes(), 0u);
  }
  EXPECT_EQ(parse_arena_mapped_bytes(), 0u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].path);
    expect_same(got[i], want[i]);
  }
}

// Ranges far too small for a file's tree: the parse spills to the heap part
// way, its tree is freed there as usual, and the answers stay the same (the
// leak checker sees a spilled block never freed).
TEST(ParseArena, AParseThatOutgrowsItsRangeSpillsToTheHeap) {
  std::vector<Source> large;
  for (auto& s : large_sources()) {
    if (large.size() < 12) large.push_back(std::move(s));
  }
  ASSERT_GE(large.size(), 4u);
  const std::vector<Outcome> want = parse_on_heap(large);
  for (std::size_t reserve : {4096, 64 * 1024}) {
    SCOPED_TRACE(reserve);
    set_parse_arena_reserve(reserve);
    {
      LoadParseArenas arenas;
      for (std::size_t i = 0; i < large.size(); ++i) {
        SCOPED_TRACE(large[i].path);
        expect_same(parse(large[i]), want[i]);
      }
    }
    set_parse_arena_reserve(0);
  }
}

// A stopped parse (its parser left mid-way) and a failed one leave nothing
// behind: the next file in the same range parses as on the heap.
TEST(ParseArena, AStoppedParseLeavesTheRangeReadyForTheNext) {
  const auto& files = corpus();
  std::vector<Source> picked;
  for (const auto& s : files) {
    if (s.text.size() > 3000 && picked.size() < 8) picked.push_back(s);
  }
  ASSERT_GE(picked.size(), 4u);
  const std::vector<Outcome> want = parse_on_heap(picked);
  LoadParseArenas arenas;
  for (std::size_t i = 0; i < picked.size(); ++i) {
    SCOPED_TRACE(picked[i].path);
    Source reversed = picked[i];
    std::reverse(reversed.text.begin(), reversed.text.end());
    const Outcome stopped = parse(reversed, 0ns);
    EXPECT_EQ(stopped.error, "parse stopped: exceeded the 0 s parse budget");
    expect_same(parse(picked[i]), want[i]);
  }
}

// On one thread, arena parses between parses that keep what they make (an
// edit's ReparseScope with its kept trees, the thread's own parser, a Rust
// file's macro bodies parsed during its extraction on that parser): none of
// those may take arena blocks, or the next use of a kept tree or of the
// parser reads a range that has served other files since.
TEST(ParseArena, KeptTreesAndTheThreadsParserNeverTakeArenaBlocks) {
  const auto& files = corpus();
  std::vector<Source> picked;
  std::size_t rust = 0;
  for (const auto& s : files) {
    const bool macros = s.language == LanguageId::Rust && s.text.find("!(") != std::string::npos;
    if (macros && rust < 6) {
      picked.push_back(s);
      ++rust;
    } else if (s.language == LanguageId::Python && picked.size() < 12) {
      picked.push_back(s);
    }
  }
  ASSERT_GE(rust, 3u);
  ASSERT_GE(picked.size(), 8u);
  // A text large enough for an edit scope to keep its tree, and an edit of it.
  std::string big;
  while (big.size() < 80 * 1024) big += "fn item_" + std::to_string(big.size()) + "() -> usize { vec![1, 2].len() }\n";
  std::string edited = big;
  edited.insert(edited.size() / 2, "fn inserted() {}\n");
  const Source before{"big.rs", big, LanguageId::Rust};
  const Source after{"big.rs", edited, LanguageId::Rust};
  const Outcome want_before = parse(before);
  const Outcome want_after = parse(after);
  const std::vector<Outcome> want = parse_on_heap(picked);

  LoadParseArenas arenas;
  for (std::size_t i = 0; i < picked.size(); ++i) {
    SCOPED_TRACE(picked[i].path);
    expect_same(parse(picked[i]), want[i]);
    ReparseScope edit;
    const ReparseCounts start = reparse_counts();
    expect_same(parse(before), want_before);
    expect_same(parse(after), want_after);  // from the kept tree of `before`
    EXPECT_GT(reparse_counts().incremental, start.incremental);
  }
}

}  // namespace
}  // namespace tessarin::parsing
