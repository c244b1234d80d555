// Dropping the program's read-only pages from the resident set leaves
// everything the program reads as it was: code, constant tables, and the
// relocated pointer tables and written data of its writable segments.
#include <gtest/gtest.h>

#include <array>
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

TEST(ProgramPages, WhatTheProgramReadsIsUnchangedAfterTheyAreDropped) {
  for (std::size_t i = 0; i < g_written.size(); ++i) g_written[i] = static_cast<int>(i) * 7;
  const std::uint64_t before = checksum();
  for (int round = 0; round < 3; ++round) {
    release_program_pages();
    EXPECT_EQ(checksum(), before) << "round " << round;
    EXPECT_EQ(std::string(kWords[0]) + kWords[1] + kWords[2] + kWords[3], "alphabetagammadelta");
    for (std::size_t i = 0; i < g_written.size(); i += 97) ASSERT_EQ(g_written[i], static_cast<int>(i) * 7);
  }
}

}  // namespace
}  // namespace tessarin::platform
