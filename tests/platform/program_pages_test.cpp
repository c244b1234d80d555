// Dropping the program's and its libraries' read-only pages from the
// resident set leaves everything the program reads as it was: code,
// constant tables, the relocated pointer tables and written data of its
// writable segments, and the C and maths libraries' code and tables.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>

#include "platform/memory.h"

namespace tessarin::platform {
namespace {

// Read-only data, code, a table of pointers the loader relocates (kept in a
// segment that is writable while the program loads) and data written at run
// time.
constexpr std::array<std::uint32_t, 4096> make_table() {
  std::array<std::uint32_t, 4096> t{};
  for (std::uint32_t i = 0; i < t.size(); ++i) t[i] = i * 2654435761u;
  return t;
}
const std::array<std::uint32_t, 4096> kTable = make_table();
const char* const kWords[] = {"alpha", "beta", "gamma", "delta"};
std::array<int, 2048> g_written;

__attribute__((noinline)) std::uint64_t checksum() {
  std::uint64_t sum = 0;
  for (std::uint32_t v : kTable) sum = sum * 31 + v;
  return sum;
}

// What a few of the libraries' functions give: their code and their own
// tables (number formatting and parsing, sorting, the maths routines).
std::string library_answers() {
  std::array<int, 64> v{};
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>((i * 37) % 64);
  std::qsort(v.data(), v.size(), sizeof(int), [](const void* a, const void* b) {
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
  });
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.17g %.17g %.17g %d %d %s", std::strtod("2.718281828459045e3", nullptr),
                std::cos(0.5), std::pow(1.5, 7.25), v.front(), v.back(), std::getenv("PATH") != nullptr ? "env" : "");
  return buf;
}

TEST(ProgramPages, WhatTheProgramReadsIsUnchangedAfterTheyAreDropped) {
  for (std::size_t i = 0; i < g_written.size(); ++i) g_written[i] = static_cast<int>(i) * 7;
  const std::uint64_t before = checksum();
  const std::string answers = library_answers();
  for (int round = 0; round < 3; ++round) {
    release_program_pages();
    EXPECT_EQ(library_answers(), answers) << "round " << round;
    EXPECT_EQ(checksum(), before) << "round " << round;
    EXPECT_EQ(std::string(kWords[0]) + kWords[1] + kWords[2] + kWords[3], "alphabetagammadelta");
    for (std::size_t i = 0; i < g_written.size(); i += 97) ASSERT_EQ(g_written[i], static_cast<int>(i) * 7);
  }
}

}  // namespace
}  // namespace tessarin::platform
