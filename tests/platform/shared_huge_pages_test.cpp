// The shared huge-page block: what is written into it as it fills stays
// written while the side thread faults pages in ahead, and past its
// capacity it goes on in blocks of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/memory.h"

using namespace tessarin;

namespace {

struct Piece {
  unsigned char* data;
  std::size_t size;
  unsigned char mark;
};

// Fills the block in pieces of `piece` bytes, each written at once with its
// own mark, and checks every byte once all are made.
void fill_and_check(std::size_t capacity, std::size_t ahead, std::size_t piece, std::size_t total) {
  platform::SharedHugePages mem(capacity, ahead);
  std::vector<Piece> pieces;
  for (std::size_t made = 0; made < total; made += piece) {
    auto* p = static_cast<unsigned char*>(mem.allocate(piece, 8));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
    const auto mark = static_cast<unsigned char>(1 + pieces.size() % 251);
    std::memset(p, mark, piece);
    pieces.push_back({p, piece, mark});
  }
  for (const auto& p : pieces) {
    for (std::size_t i = 0; i < p.size; ++i) {
      if (p.data[i] != p.mark) FAIL() << "byte " << i << " of a piece marked " << int(p.mark) << " reads " << int(p.data[i]);
    }
  }
}

TEST(SharedHugePages, WhatIsWrittenStaysWhileThePagesAreFaultedAhead) {
  struct Case {
    const char* name;
    std::size_t capacity, ahead, piece, total;
  } cases[] = {
      // Small pieces racing the side thread through every page it faults.
      {"ahead of small pieces", 12 << 20, 12 << 20, 4000, 11 << 20},
      // Pieces that cross the 2 MB page edges.
      {"pieces across pages", 16 << 20, 10 << 20, 3 << 20, 15 << 20},
      // Past the capacity, further blocks; the side thread stops at its end.
      {"past the capacity", 4 << 20, 4 << 20, 1 << 20, 12 << 20},
      // A heap-sized block, no side thread.
      {"small and on the heap", 64 << 10, 64 << 10, 1000, 200 << 10},
      {"nothing ahead", 8 << 20, 0, 5000, 6 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill_and_check(c.capacity, c.ahead, c.piece, c.total);
  }
}

}  // namespace
