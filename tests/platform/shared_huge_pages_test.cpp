// The shared huge-page block: the pieces taken from it one after another
// keep what is written into them, across its 2 MB pages and past its
// capacity, where it goes on in blocks of its own, and while a side thread
// faults its pages in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/memory.h"

using namespace tessarin;

namespace {

struct Piece {
  unsigned char* data;
  std::size_t size;
  unsigned char mark;
};

TEST(SharedHugePages, PiecesKeepWhatIsWrittenAcrossPagesAndPastTheCapacity) {
  struct Case {
    const char* name;
    std::size_t capacity, piece, total;
  } cases[] = {
      {"small pieces", 12 << 20, 4000, 11 << 20},
      {"pieces across pages", 16 << 20, 3 << 20, 15 << 20},
      {"past the capacity", 4 << 20, 1 << 20, 12 << 20},
      {"small and on the heap", 64 << 10, 1000, 200 << 10},
  };
  for (const auto& c : cases) for (bool prefaulted : {false, true}) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(prefaulted ? "faulted in beside the writes" : "faulted in by them");
    platform::SharedHugePages mem(c.capacity);
    // The side thread's faults must leave every byte the writes put there.
    std::atomic<bool> stop{false};
    std::thread prefault;
    if (prefaulted) prefault = std::thread([&] { mem.prefault(2 * c.capacity, stop); });
    std::vector<Piece> pieces;
    // Each piece is written at once with its own mark, and all are checked
    // once the last is made: no piece may overlap another.
    for (std::size_t made = 0; made < c.total; made += c.piece) {
      auto* p = static_cast<unsigned char*>(mem.allocate(c.piece, 8));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
      const auto mark = static_cast<unsigned char>(1 + pieces.size() % 251);
      std::memset(p, mark, c.piece);
      pieces.push_back({p, c.piece, mark});
    }
    if (prefault.joinable()) prefault.join();
    for (const auto& p : pieces) {
      for (std::size_t i = 0; i < p.size; ++i) {
        if (p.data[i] != p.mark) FAIL() << "byte " << i << " of a piece marked " << int(p.mark) << " reads " << int(p.data[i]);
      }
    }
  }
}

// Resident bytes of the process.
std::size_t resident() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, pages = 0;
  statm >> size >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(SharedHugePages, APrefaultFaultsTheBlockInUnlessStopped) {
  constexpr std::size_t kBlock = 32 << 20;
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped" : "running");
    platform::SharedHugePages mem(kBlock);
    const std::atomic<bool> stop{stopped};
    const std::size_t before = resident();
    mem.prefault(2 * kBlock, stop);
    const std::size_t grown = resident() - std::min(before, resident());
    // A stopped prefault touches nothing; a running one the whole block
    // (past the capacity it stops at the block's end).
    if (stopped) EXPECT_LT(grown, std::size_t{4} << 20);
    else EXPECT_GE(grown, kBlock - (std::size_t{2} << 20));
  }
}

}  // namespace
