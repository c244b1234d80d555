// A thread heap made writable ahead grows no further while what it holds
// fits there, and keeps nothing resident for it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/heap_growth_ahead.h"
#include "support/writable_heap.h"

namespace tessarin::platform {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// On a thread of its own, whose arena is new or another ended thread's: the
// blocks it then makes, 40 MiB of small ones, come from the writable part
// the call opened (without it, the heap's writable end moves with them, a
// page or two at a time), and the call leaves nothing resident for it.
TEST(HeapGrowthAhead, ThreadHeapWritableAheadTakesTheLoadsGrowth) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator has no thread heaps";
#endif
  constexpr std::size_t kAhead = 48 * kMiB;
  constexpr std::size_t kHeld = 40 * kMiB;
  constexpr std::size_t kBlock = 4000;
  std::uintptr_t base_of_first = 0;
  std::size_t end_before = 0, end_ahead = 0, end_after = 0, resident_before = 0, resident_ahead = 0;
  std::thread([&] {
    void* first = std::malloc(64);  // takes the thread's arena
    base_of_first = reinterpret_cast<std::uintptr_t>(first);
    end_before = base_of_first + test::writable_bytes_from(first);
    resident_before = resident_bytes();
    make_thread_heap_writable_ahead(kAhead);
    resident_ahead = resident_bytes();
    end_ahead = base_of_first + test::writable_bytes_from(first);
    std::vector<void*> blocks;
    blocks.reserve(kHeld / kBlock);
    for (std::size_t i = 0; i < kHeld / kBlock; ++i) {
      blocks.push_back(std::malloc(kBlock));
      std::memset(blocks.back(), 0x5a, kBlock);
    }
    end_after = base_of_first + test::writable_bytes_from(first);
    for (void* b : blocks) std::free(b);
    std::free(first);
  }).join();
  EXPECT_GE(end_ahead, base_of_first + kHeld)
      << "writable " << (end_before - base_of_first) / kMiB << " MiB on from the first block before the call, "
      << (end_ahead - base_of_first) / kMiB << " MiB after it";
  EXPECT_EQ(end_after, end_ahead) << "the heap grew " << (end_after - end_ahead) / 1024 << " KiB past its writable end";
  EXPECT_LT(resident_ahead, resident_before + 2 * kMiB)
      << "resident " << resident_before / kMiB << " MiB before, " << resident_ahead / kMiB << " MiB after the call";
}

}  // namespace
}  // namespace tessarin::platform
