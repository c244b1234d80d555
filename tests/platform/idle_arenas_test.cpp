// What a thread's arena held goes back to the system once it is freed,
// even where the thread ended first and others freed it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "platform/memory.h"

namespace tessarin::platform {
namespace {

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Small blocks made on a thread that then ends, freed afterwards from this
// one: the allocator's small-block lists take them without merging, and
// its trim merges them into the end of the ended thread's arena, which it
// does not shorten.
TEST(IdleArenas, SmallBlocksOfAnEndedThreadFreedByAnotherGoBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator has no arenas";
#endif
  constexpr std::size_t kBlock = 48;
  constexpr std::size_t kHeld = 24 * kMiB;
  std::vector<void*> blocks(kHeld / (kBlock + 16));
  std::thread([&] {
    for (void*& b : blocks) {
      b = std::malloc(kBlock);
      std::memset(b, 0x5a, kBlock);
    }
  }).join();
  const std::size_t held = resident_bytes();
  for (void* b : blocks) std::free(b);
  release_free_memory();
  release_idle_arenas();
  const std::size_t after = resident_bytes();
  EXPECT_LT(after + kHeld * 3 / 4, held) << "resident " << held / kMiB << " MiB with the blocks, " << after / kMiB
                                         << " MiB once they are freed and the arenas trimmed";
}

// Nothing is left behind: the threads it starts have ended when it
// returns, and a second call finds nothing to do and does no harm.
TEST(IdleArenas, LeavesNoThreadAndCanBeCalledAgain) {
  const auto threads = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return 0;
  };
  // A joined thread has left user space, but the kernel counts it until it
  // has finished exiting, which a loaded machine may put off for a while:
  // the count is waited for, bounded well past any such delay. A thread
  // left running never leaves it.
  const auto settled_threads = [&](int wanted) {
    int now = threads();
    for (int i = 0; i < 1000 && now != wanted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      now = threads();
    }
    return now;
  };
  const int before = threads();
  for (int round = 0; round < 3; ++round) {
    std::thread([] { std::free(std::malloc(64)); }).join();
    release_idle_arenas();
    EXPECT_EQ(settled_threads(before), before) << "round " << round;
  }
  void* p = std::malloc(4096);
  ASSERT_NE(p, nullptr);
  std::free(p);
}

// Each test runs in a process of its own, so these are the process's first
// calls into the allocator's trim and counts, all at once: a sanitizer build,
// whose glibc allocator is never started, crashed when two raced to start it.
TEST(FreeMemory, FirstCallsFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      if (i % 2 == 0) {
        release_free_memory();
      } else {
        EXPECT_GT(allocated_bytes(), 0u);
      }
    });
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace tessarin::platform
