#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "extract_testkit.h"
#include "parsing/parse.h"
#include "parsing/parse_arena.h"
#include "parsing/parse_memory.h"

namespace tessarin::parsing {
namespace {

struct Source {
  std::string path;
  std::string text;
  LanguageId language;
};

struct Outcome {
  ParsedFile parsed;
  std::string error;
};

Outcome parse(const Source& s) {
  LanguageId lang = s.language;
  auto r = parse_file_bytes(s.path, s.text, lang);
  if (!r.ok()) return {ParsedFile{}, r.error().message()};
  return {std::move(*r), std::string()};
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Deep unclosed nesting, where error recovery holds hundreds of bytes per
// byte of text; a header among them is parsed as C and as C++ under one share.
std::vector<Source> hostile_sources() {
  return {
      {"a.rb", repeated("\"#{", 40'000), LanguageId::Ruby},
      {"b.rb", repeated("if a\n", 24'000), LanguageId::Ruby},
      {"c.h", "int a[] = " + repeated("{", 120'000), LanguageId::C},
      {"d.rb", repeated("foo(", 30'000), LanguageId::Ruby},
  };
}

// Parses as a load runs them: in arenas, one file a thread, all at once.
std::vector<Outcome> parse_at_once(const std::vector<Source>& files) {
  std::vector<Outcome> got(files.size());
  LoadParseArenas arenas;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < files.size(); ++i) threads.emplace_back([&, i] { got[i] = parse(files[i]); });
  for (auto& t : threads) t.join();
  return got;
}

// With the cap crossed at once, every parse but the oldest waits for its
// turn: what the parses hold at one time stays near the largest one alone,
// each waiting one holding no more than it had published, and every answer
// is the one the parse gives alone.
TEST(ParseMemory, ParsesOverTheCapTakeTurnsAndGiveTheSameAnswers) {
  const std::vector<Source> files = hostile_sources();
  std::vector<Outcome> want;
  std::int64_t largest = 0;
  {
    LoadParseArenas arenas;
    for (const auto& s : files) {
      reset_parse_memory_high_water();
      want.push_back(parse(s));
      largest = std::max(largest, parse_memory_high_water());
    }
  }
  ASSERT_GT(largest, std::int64_t{16} << 20);

  set_parse_memory_cap(1);
  reset_parse_memory_high_water();
  const std::vector<Outcome> got = parse_at_once(files);
  const std::int64_t together = parse_memory_high_water();
  set_parse_memory_cap(0);

  // A waiting parse published at most one step past its last check.
  const std::int64_t per_waiting = std::int64_t{8} << 20;
  EXPECT_LE(together, largest + static_cast<std::int64_t>(files.size() - 1) * per_waiting);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].path);
    ASSERT_EQ(got[i].error, want[i].error);
    testkit::expect_same_extraction(got[i].parsed, want[i].parsed);
  }
}

}  // namespace
}  // namespace tessarin::parsing
