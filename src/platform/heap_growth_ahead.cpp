#include "platform/heap_growth_ahead.h"

#include <malloc.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace tessarin::platform {
namespace {

// A thread's heap is at most 64 MiB: a step this long makes one protection
// change of each fresh heap.
constexpr int kAheadStep = 64 << 20;
// glibc's own step.
constexpr int kGlibcStep = 128 << 10;

// The step the process started with: glibc's, or the one its tunables
// chose (the daemon starts with none, so that a closed project's heaps
// keep no free end), which a scope's end must give back, not glibc's.
int usual_step() {
  static const int step = [] {
    int found = kGlibcStep;
    if (const char* env = std::getenv("MALLOC_TOP_PAD_"); env != nullptr && *env != 0) found = std::atoi(env);
    if (const char* env = std::getenv("GLIBC_TUNABLES"); env != nullptr) {
      constexpr std::string_view kKey = "glibc.malloc.top_pad=";
      const std::string_view all(env);
      // The last setting of a name is the one glibc keeps.
      for (std::size_t at = all.find(kKey); at != std::string_view::npos; at = all.find(kKey, at + 1))
        if (at == 0 || all[at - 1] == ':') found = std::atoi(env + at + kKey.size());
    }
    return found < 0 ? kGlibcStep : found;
  }();
  return step;
}

std::mutex scopes_mu;
int scopes = 0;

}  // namespace

HeapGrowthAhead::HeapGrowthAhead() {
  std::lock_guard lock(scopes_mu);
  if (scopes++ == 0) {
    (void)usual_step();
    (void)::mallopt(M_TOP_PAD, kAheadStep);
  }
}

HeapGrowthAhead::~HeapGrowthAhead() {
  std::lock_guard lock(scopes_mu);
  if (--scopes != 0) return;
  (void)::mallopt(M_TOP_PAD, usual_step());
}

void make_thread_heap_writable_ahead(std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  (void)bytes;
  return;  // the sanitizers' allocator serves every block; glibc's heaps are never made
#else
  constexpr std::uintptr_t kHeapAlign = std::uintptr_t{64} << 20;  // a thread heap's largest size and alignment
  // Under glibc's smallest mapping threshold (128 KiB), which only rises:
  // each step comes from the thread's arena whatever the process chose.
  constexpr std::size_t kStep = 120 << 10;
  std::array<void*, kHeapAlign / kStep + 1> steps{};
  std::size_t n = 0;
  std::uintptr_t heap = 0;
  for (std::size_t got = 0; got < bytes && n < steps.size(); got += kStep) {
    void* p = ::malloc(kStep);
    if (p == nullptr) break;
    asm volatile("" : : "r"(p) : "memory");  // kept: the compiler may drop a block no one reads
    steps[n++] = p;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    // The main arena's blocks lie below the break, which its trim moves back.
    if (n == 1 && at < reinterpret_cast<std::uintptr_t>(::sbrk(0))) break;
    if (n == 1) heap = at & ~(kHeapAlign - 1);
    // Past the heap's end glibc made another heap, which the free unmaps.
    if ((at & ~(kHeapAlign - 1)) != heap) break;
  }
  // In order: each step joins the free one before it, the last the heap's top.
  for (std::size_t i = 0; i < n; ++i) ::free(steps[i]);
#endif
}

}  // namespace tessarin::platform
