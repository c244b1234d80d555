#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "live_index/ranking/noise.h"
#include "live_index/trigram/trigram.h"
#include "live_index/trigram/trigram_runs.h"

namespace tessarin::live_index {
namespace {

std::set<std::string> as_strings(const TrigramSet& s) {
  std::set<std::string> out;
  for (const Trigram& t : s.trigrams()) out.insert(std::string(reinterpret_cast<const char*>(t.data()), 3));
  return out;
}

TEST(Trigrams, Windows) {
  EXPECT_TRUE(extract_trigrams("").empty());
  EXPECT_TRUE(extract_trigrams("a").empty());
  EXPECT_TRUE(extract_trigrams("ab").empty());
  EXPECT_EQ(as_strings(extract_trigrams("abc")), (std::set<std::string>{"abc"}));
  EXPECT_EQ(as_strings(extract_trigrams("aaaa")), (std::set<std::string>{"aaa"}));
  EXPECT_EQ(as_strings(extract_trigrams("abab")), (std::set<std::string>{"aba", "bab"}));
  EXPECT_EQ(extract_trigrams("abcdefgh").size(), 6u);
  EXPECT_EQ(as_strings(extract_trigrams("a\nbc")), (std::set<std::string>{"a\nb", "\nbc"}));
  const std::string bytes("\x00\xff\x80\x01", 4);
  EXPECT_EQ(as_strings(extract_trigrams(bytes)),
            (std::set<std::string>{std::string("\x00\xff\x80", 3), std::string("\xff\x80\x01", 3)}));
  EXPECT_TRUE(extract_trigrams("abcd").contains(Trigram{'b', 'c', 'd'}));
  EXPECT_FALSE(extract_trigrams("abcd").contains(Trigram{'a', 'c', 'd'}));
}

// The dedupe table a thread keeps between files: texts of every size in
// turn (a large one before small ones, one past the size kept) each give
// exactly their own windows, nothing left from the text before.
TEST(Trigrams, EachTextGetsItsOwnWindowsWhateverCameBefore) {
  std::mt19937 rng(3);
  auto text_of = [&](std::size_t n, int alphabet) {
    std::string t(n, ' ');
    for (char& c : t) c = static_cast<char>('a' + static_cast<int>(rng() % static_cast<unsigned>(alphabet)));
    return t;
  };
  const std::size_t sizes[] = {40000, 3, 5000, 200000, 10, 40000, 700};
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    const std::string t = text_of(n, n > 1000 ? 26 : 3);
    std::set<std::string> want;
    for (std::size_t i = 0; i + 3 <= t.size(); ++i) want.insert(t.substr(i, 3));
    EXPECT_EQ(as_strings(extract_trigrams(t)), want);
  }
}

// Extractions at once each work in a table of their own, and dropping the
// kept tables between rounds (as a bulk build does) changes no answer.
TEST(Trigrams, ConcurrentExtractionsAndDroppedTablesKeepEachTextsWindows) {
  std::mt19937 rng(5);
  std::vector<std::string> texts;
  for (std::size_t n : {30000u, 7u, 9000u, 1200u, 31000u, 64u, 20000u, 5u})
    for (int k = 0; k < 4; ++k) {
      std::string t(n, ' ');
      for (char& c : t) c = static_cast<char>('A' + static_cast<int>(rng() % 40u));
      texts.push_back(std::move(t));
    }
  std::vector<std::vector<std::uint32_t>> want;
  for (const std::string& t : texts) want.push_back(extract_trigrams(ascii_lower_copy(t)).keys());
  for (int round = 0; round < 3; ++round) {
    std::vector<std::vector<std::uint32_t>> got(texts.size());
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < 8; ++w)
      threads.emplace_back([&, w] {
        for (std::size_t i = w; i < texts.size(); i += 8) got[i] = extract_lowered_trigrams(texts[i]).keys();
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(got, want) << "round " << round;
    release_kept_trigram_tables();
  }
}

// Lowering on the way gives the keys of the lowered copy, in both the table
// (small texts) and the bitmap (past 2^18 windows) ways; either side of the
// edge, texts of every byte and of few distinct keys, each key once, sorted
// (fewer and more distinct keys than the counting sort takes).
TEST(Trigrams, LoweredOnTheWayMatchesTheLoweredCopy) {
  std::mt19937 rng(5);
  struct Case {
    std::size_t size;
    unsigned alphabet;  // bytes from 'A' on, or every byte when 256
  };
  const Case cases[] = {{0, 256}, {2, 256}, {3, 26}, {5000, 256}, {(1u << 18) + 2, 256}, {(1u << 18) + 3, 256},
                        {(1u << 18) + 3, 4}, {600000, 60}, {100, 4}, {400, 256}, {530, 256}, {20000, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string t(c.size, ' ');
    for (char& ch : t)
      ch = static_cast<char>(c.alphabet == 256 ? rng() % 256 : 'A' + rng() % c.alphabet);
    const std::string lowered = ascii_lower_copy(t);
    std::vector<std::uint32_t> sorted;
    for (std::size_t i = 0; i + 3 <= lowered.size(); ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(lowered.data() + i);
      sorted.push_back(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
    }
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(extract_lowered_trigrams(t).keys(), sorted);
    EXPECT_EQ(extract_trigrams(lowered).keys(), sorted);
  }
}

// A build's runs straight from the text equal the runs of the lowered
// keys: texts of every byte, of few keys, of one range, of keys in the top
// range and past the bitmap's edge, of ASCII alone up to its top byte and
// with one byte past it, each after a larger one (a bit left from
// the text before would show), on eight threads at once, with the kept
// marks dropped between rounds.
TEST(Trigrams, RunsFromTheTextMatchTheRunsOfTheKeys) {
  std::mt19937 rng(11);
  struct Case {
    std::size_t size;
    unsigned first;  // bytes from here on
    unsigned alphabet;
  };
  const Case cases[] = {{0, 0, 256},    {2, 'a', 26},        {3, 'A', 26},       {600000, 0, 256},
                        {4, 0xff, 1},    {5000, 0, 256},      {1000, 'A', 3},     {70000, 0x20, 95},
                        {9, 0xfd, 3},    {300, 0xf0, 16},     {40000, 'Z' - 1, 4}, {(1u << 18) + 3, 'A', 60},
                        {1, 'x', 1},     {20000, 0, 2},       {5000, 0x60, 32},   {3000, 0x40, 64},
                        {7000, 0, 128}};
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    std::string t(c.size, ' ');
    for (char& ch : t) ch = static_cast<char>(c.first + rng() % c.alphabet);
    texts.push_back(std::move(t));
  }
  // ASCII but for one byte at either end: keyed as any text, not as ASCII.
  texts.push_back(texts[texts.size() - 1] + "\xc3\xa9");
  texts.push_back("\x80" + texts[texts.size() - 3]);
  struct Runs {
    std::vector<std::uint16_t> lows;
    std::vector<std::uint32_t> starts;
    bool operator==(const Runs&) const = default;
  };
  auto runs_of = [](const FileTrigramRuns& r) { return Runs{r.lows, r.starts}; };
  std::vector<Runs> want;
  for (const std::string& t : texts) want.push_back(runs_of(FileTrigramRuns::of(extract_lowered_trigrams(t).keys())));
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(runs_of(lowered_trigram_runs(texts[i])), want[i]) << "text " << i << " in turn";
  for (int round = 0; round < 3; ++round) {
    std::vector<Runs> got(texts.size());
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < 8; ++w)
      threads.emplace_back([&, w] {
        std::vector<std::size_t> mine;
        for (std::size_t i = w; i < texts.size(); i += 8) mine.push_back(i);
        // Forward, then backward: each text after a small and after a large one.
        for (std::size_t i : mine) got[i] = runs_of(lowered_trigram_runs(texts[i]));
        for (auto i = mine.rbegin(); i != mine.rend(); ++i) got[*i] = runs_of(lowered_trigram_runs(texts[*i]));
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(got, want) << "round " << round;
    release_trigram_marks();
  }
}

// Marks are mapped for several threads at once and dropped between builds:
// more threads than one mapping holds, with drops while some are in use,
// must each still get their own clean marks.
TEST(Trigrams, RunsStayRightWhileMarksAreDroppedAndMoreThreadsThanCpusTakeThem) {
  std::mt19937 rng(5);
  std::vector<std::string> texts;
  for (std::size_t size : {3u, 900u, 70000u, 300000u}) {
    std::string t(size, ' ');
    for (char& ch : t) ch = static_cast<char>(rng() % 256);
    texts.push_back(std::move(t));
  }
  std::vector<std::vector<std::uint16_t>> want_lows;
  std::vector<std::vector<std::uint32_t>> want_starts;
  for (const std::string& t : texts) {
    FileTrigramRuns r = FileTrigramRuns::of(extract_lowered_trigrams(t).keys());
    want_lows.push_back(r.lows);
    want_starts.push_back(r.starts);
  }
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency()) + 3;
  std::atomic<std::size_t> running{workers};
  std::atomic<std::size_t> wrong{0};
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      for (std::size_t k = 0; k < 12; ++k) {
        const std::size_t i = (w + k) % texts.size();
        FileTrigramRuns got = lowered_trigram_runs(texts[i]);
        if (got.lows != want_lows[i] || got.starts != want_starts[i]) wrong.fetch_add(1);
      }
      running.fetch_sub(1);
    });
  std::size_t drops = 0;
  while (running.load() != 0) {
    release_trigram_marks();
    ++drops;
    std::this_thread::yield();
  }
  for (std::thread& t : threads) t.join();
  release_trigram_marks();
  EXPECT_EQ(wrong.load(), 0u) << "over " << drops << " drops";
  // Marks made after every drop are clean too.
  EXPECT_EQ(lowered_trigram_runs(texts[2]).lows, want_lows[2]);
  release_trigram_marks();
}

TEST(Trigrams, AsciiLowerCasingOnly) {
  EXPECT_EQ(ascii_lower_copy("HeLLo_Z@["), "hello_z@[");
  // The lead byte of "É" (C3 89) is not touched, so "É" and "é" (C3 A9) differ.
  EXPECT_EQ(ascii_lower_copy("\xc3\x89X"), "\xc3\x89x");
  EXPECT_EQ(as_strings(extract_trigrams(ascii_lower_copy("FOO"))), (std::set<std::string>{"foo"}));
}

TEST(PathNoise, Classes) {
  struct Case {
    const char* path;
    NoiseClass want;
  };
  const Case cases[] = {
      {"Vendor\\Lib\\x.cs", NoiseClass::Vendor},
      {"src/node_modules/a/index.js", NoiseClass::Vendor},
      {"app/Pods/AFNetworking/x.m", NoiseClass::Vendor},
      {"lib/python3.12/site-packages/six.py", NoiseClass::Vendor},
      {".venv/bin/activate", NoiseClass::Vendor},
      {"third_party/x.c", NoiseClass::Vendor},
      {"thirdparty/x.c", NoiseClass::None},
      {"tools/vendor", NoiseClass::Vendor},
      {"release/dist", NoiseClass::Generated},
      {"web/dist/app.js", NoiseClass::Generated},
      {"src/Generated/Api.cs", NoiseClass::Generated},
      {"poetry.lock", NoiseClass::Generated},
      {".lock", NoiseClass::Generated},
      {"package-lock.json", NoiseClass::Generated},
      {"pnpm-lock.yaml", NoiseClass::Generated},
      {"lock.json", NoiseClass::None},
      {"a.lock/readme.md", NoiseClass::None},
      {"site.MIN.CSS", NoiseClass::Generated},
      {"routes.gen.go", NoiseClass::Generated},
      {"main.g.dart", NoiseClass::Generated},
      {"app.min.mjs", NoiseClass::None},
      {"min.js", NoiseClass::None},
      {"x/vendor/", NoiseClass::Vendor},
      {"out/foo.lock/", NoiseClass::Generated},
      {"", NoiseClass::None},
      {"///", NoiseClass::None},
      {"node_modules/.package-lock.json", NoiseClass::Vendor},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_path_noise(c.path, nullptr), c.want) << c.path;
}

TEST(PathNoise, GitignoreVerdicts) {
  discovery::GitignoreMatcher rules("/repo");
  discovery::IgnoreFile file;
  file.patterns = discovery::parse_ignore_text("build\ndist/\n!build/keep.txt\n");
  rules.add(std::move(file));
  EXPECT_EQ(classify_path_noise("build/out.txt", &rules), NoiseClass::Ignored);
  EXPECT_EQ(classify_path_noise("build/sub/out.txt", &rules), NoiseClass::Ignored);
  EXPECT_EQ(classify_path_noise("build/keep.txt", &rules), NoiseClass::None);
  EXPECT_EQ(classify_path_noise("build/out.txt", nullptr), NoiseClass::None);
  EXPECT_EQ(classify_path_noise("/build/out.txt", &rules), NoiseClass::None);
  EXPECT_EQ(classify_path_noise("C:\\repo\\build\\out.txt", &rules), NoiseClass::None);
  EXPECT_EQ(classify_path_noise("dist/app.js", &rules), NoiseClass::Generated);
  EXPECT_EQ(classify_path_noise("src/a.rs", &rules), NoiseClass::None);
}

TEST(PathNoise, ToolingFolders) {
  for (const char* yes : {"notes/.Obsidian/workspace.json", ".obsidian", ".claude/gsd-plan.md", ".CLAUDE\\GSD-x\\a.md",
                          ".claude/get-shit-done/workflow.md"}) {
    EXPECT_TRUE(is_tooling_noise_path(yes)) << yes;
  }
  for (const char* no : {".claude/get-shit-done", "docs/.claude/gsd-plan.md", ".claude/settings.json", ""}) {
    EXPECT_FALSE(is_tooling_noise_path(no)) << no;
  }
}

}  // namespace
}  // namespace tessarin::live_index
